/*
 * Pads a request's value with leading zeros to a fixed width.
 */
#include "request_text.h"

#include <cstring>

namespace reader_link {

void RightAlign(char* field, int width, const char* value) {
    memset(field, '0', static_cast<size_t>(width));
    field[width] = '\0';
    // With width 8, "123" gives "00000123"; a longer value loses its last characters.
    const int n = static_cast<int>(strnlen(value, static_cast<size_t>(width)));
    memcpy(field + width - n, value, static_cast<size_t>(n));
}

}  // namespace reader_link
