/*
 * Converts between hex text and bytes or numbers, one digit at a time through DigitValue. No
 * function checks the size of an output buffer, so the caller must provide the room.
 */
#include "pcsc_hex.h"

#include <cstring>

namespace pcsc {

namespace {

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

void hexToBytes(const char* hexText, unsigned char* bytes, int characterCount) {
    // The test on i + 1 keeps the second digit of a pair inside the count.
    for (int i = 0; i + 1 < characterCount; i += 2)
        bytes[i / 2] =
            static_cast<unsigned char>(DigitValue(hexText[i]) << 4 | DigitValue(hexText[i + 1]));
}

void bytesToHex(int count, char* text, const unsigned char* bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    int i = 0;
    for (; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    // i is 0 for a count of 0 or less, so the NUL then lands at the start.
    text[2 * i] = '\0';
}

uint64_t hexToUInt64(int length, const char* text) {
    uint64_t value = 0;
    // Beyond 16 digits the earliest ones are shifted out at the top.
    for (int i = 0; i < length && text[i] != '\0'; ++i)
        value = value << 4 | static_cast<uint64_t>(DigitValue(text[i]));
    return value;
}

std::string hexToDecimal(const char* hexText) {
    if (hexText == nullptr) return "0";
    return std::to_string(hexToUInt64(static_cast<int>(strlen(hexText)), hexText));
}

}  // namespace pcsc
