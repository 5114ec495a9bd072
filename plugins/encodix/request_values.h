#pragma once
// What a "ReadCard" or "WriteCard" request asks for.
#include "velt/parameter.h"

namespace encodix {

struct RequestValues {
    // "Sincro" reads as the number 0: answer at once, then carry the operation out alone.
    bool answerAtOnce = false;
    // The text to write: the first 32 characters of "Tarjeta", "00000000" without one.
    char cardValue[33] = "00000000";
};

// "Sincro" counts when its text converts to 0 (a text that is no number does); other names
// are ignored.
RequestValues parseParameters(VECTOR_PARAMETERS& params);

}  // namespace encodix
