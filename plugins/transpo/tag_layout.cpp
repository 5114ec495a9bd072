/*
 * Converts between decimal texts, packed numbers and the four-byte blocks of a tag; each pair of
 * byte-order functions undoes the other.
 */
#include "tag_layout.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace transpo {

uint64_t PackDigits(const char* text, int width) {
    uint64_t value = 0;
    // strnlen stops at the terminator, so a shorter text gives fewer digits and a width of zero or
    // less gives 0.
    const size_t n = strnlen(text, width > 0 ? static_cast<size_t>(width) : 0);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The first character ends up highest: "12" gives 0x12 and " 7" gives 0x07. Sixteen digits
        // fill the 64 bits.
        value = value << 4 | (isdigit(c) ? static_cast<uint64_t>(c - '0') : 0);
    }
    return value;
}

Block LittleEndian(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

uint32_t FromLittleEndian(const Block& b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

Block BigEndian(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

uint32_t FromBigEndian(const Block& b) {
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

std::string HexText(uint64_t value, int width) {
    // A 64-bit value needs at most 16 digits, so widths up to 16 fit.
    char text[24];
    snprintf(text, sizeof text, "%0*" PRIX64, width, value);
    return text;
}

}  // namespace transpo
