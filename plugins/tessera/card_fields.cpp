/*
 * Turns numbers, times and UIDs into the fixed texts stored on a card or used as its serial
 * number.
 */
#include "card_fields.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessera {

void RightAlign(char field[17], const char* value) {
    memset(field, '0', 16);
    field[16] = '\0';
    // strnlen stops at 16, so a longer value loses its tail; "42" gives fourteen zeros and then
    // 42.
    size_t n = value ? strnlen(value, 16) : 0;
    memcpy(field + 16 - n, value, n);
}

void formatDateTime(const struct tm& when, char date[17], char time[17], char counters[17]) {
    char text[32];
    if (strftime(text, sizeof text, "%Y-%m-%d", &when) == 0) text[0] = '\0';
    RightAlign(date, text);
    if (strftime(text, sizeof text, "%H:%M:%S", &when) == 0) text[0] = '\0';
    RightAlign(time, text);
    memcpy(counters,
           "00000001"
           "00000361",
           17);
}

std::string formatCardSN(const uint8_t uid[7], bool invert, bool hexadecimal) {
    char digits[15];
    // Each terminator is overwritten by the next pair; the last one lands in digits[14].
    for (int i = 0; i < 7; ++i) snprintf(digits + 2 * i, 3, "%02X", uid[invert ? 6 - i : i]);
    if (hexadecimal) return digits;
    // Seven bytes are 56 bits, so the value fits; leading zeros vanish in decimal.
    unsigned long long value = strtoull(digits, nullptr, 16);
    return std::to_string(value);
}

std::string UidNumber(const uint8_t uid[4]) {
    // Bytes 01 02 00 00 give 513. Widening before the shift keeps a high uid[3] out of a sign bit.
    uint32_t value = static_cast<uint32_t>(uid[0]) | static_cast<uint32_t>(uid[1]) << 8 |
                     static_cast<uint32_t>(uid[2]) << 16 | static_cast<uint32_t>(uid[3]) << 24;
    return std::to_string(value);
}

}  // namespace tessera
