/*
 * Converts between hex text and bytes, and appends a status word to answer data with its high byte
 * first.
 */
#include "card.h"

#include <cctype>

namespace pcsc_sim {

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is pending. Skipped characters leave it
    // alone, so "3 B" still gives 0x3B.
    int high = -1;
    for (char c : hex) {
        if (!isxdigit(static_cast<unsigned char>(c))) continue;
        int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (toupper(c) - 'A' + 10);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

Bytes WithStatus(Bytes bytes, uint16_t sw) {
    bytes.push_back(static_cast<uint8_t>(sw >> 8));
    bytes.push_back(static_cast<uint8_t>(sw & 0xFF));
    return bytes;
}

}  // namespace pcsc_sim
