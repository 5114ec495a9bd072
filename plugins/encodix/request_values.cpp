/*
 * Turns a request's named parameters into the fixed-size values that the driver keeps while
 * carrying it out.
 */
#include "request_values.h"

#include <cstring>

#include "param_text.h"

namespace encodix {

RequestValues parseParameters(VECTOR_PARAMETERS& params) {
    RequestValues values;
    values.answerAtOnce = ParamInt(params, "Sincro", 1) == 0;
    if (!ParamText(params, "Tarjeta", values.cardValue, sizeof values.cardValue))
        memcpy(values.cardValue, "00000000", 9);
    return values;
}

}  // namespace encodix
