/*
 * Extracts a 15-digit hex code from the historical bytes of an ATR given as hex text. The checks
 * come first, so the bit loop can rely on a full 65-bit window.
 */
#include "prox_data.h"

#include <cstring>
#include <vector>

#include "pcsc_hex.h"

namespace chipsy {

namespace {

constexpr size_t kLongestAtrText = 63;
constexpr int kWindowBits = 65;
constexpr int kDigits = 15;

// Bits of the 65-bit window (numbered from 0 at its first bit) that carry no data.
bool Dropped(int bit) {
    // Five of the 65 bits drop out; the other 60 make fifteen hex digits.
    return bit == 0 || bit == 13 || bit == 22 || bit == 63 || bit == 64;
}

}  // namespace

bool decodeProxData(const char* atrHex, char* out) {
    if (atrHex == nullptr || out == nullptr) return false;
    const size_t length = strlen(atrHex);
    // Shorter than 3B, T0 and one historical byte: no bits at all.
    if (length < 6 || length > kLongestAtrText) return false;
    unsigned char head[2] = {};
    pcsc::hexToBytes(atrHex, head, 4);
    // The whole second byte must equal the number of bytes after it: 0x0A needs 24 characters.
    if (head[0] != 0x3B || 2u * head[1] + 4 != length) return false;

    const int byteCount = static_cast<int>(length - 6) / 2;
    const int bitCount = 8 * byteCount;
    if (bitCount < kWindowBits) return false;
    std::vector<unsigned char> bytes(static_cast<size_t>(byteCount));
    pcsc::hexToBytes(atrHex + 6, bytes.data(), static_cast<int>(length - 6));

    static const char kHex[] = "0123456789ABCDEF";
    int digit = 0;
    int value = 0;
    int taken = 0;
    // The window is the end of the data: nine bytes hold 72 bits, so it starts at bit 7.
    const int first = bitCount - kWindowBits;
    for (int bit = 0; bit < kWindowBits; ++bit) {
        if (Dropped(bit)) continue;
        const int at = first + bit;
        const int set = bytes[static_cast<size_t>(at / 8)] >> (7 - at % 8) & 1;
        value = value << 1 | set;
        // Counts kept bits only, so a digit can span a dropped one.
        if (++taken % 4 == 0) {
            out[digit++] = kHex[value];
            value = 0;
        }
    }
    out[kDigits] = '\0';
    return digit == kDigits;
}

}  // namespace chipsy
