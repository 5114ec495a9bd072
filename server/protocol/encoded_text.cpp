#include "protocol/encoded_text.h"

#include <algorithm>
#include <cstring>

#include "velt/errcode.h"

namespace {

// The two hexadecimal digits of every byte value.
struct HexPairs {
    char digits[2 * 256];
    HexPairs() {
        for (int b = 0; b < 256; ++b) {
            digits[2 * b] = HexDigit(b >> 4);
            digits[2 * b + 1] = HexDigit(b & 0x0F);
        }
    }
};

size_t HexRange(const unsigned char* bytes, size_t from, char* out, size_t max) {
    static const HexPairs pairs;
    size_t written = 0;
    size_t at = from / 2;
    if (from % 2 == 1 && max > 0) {  // the second digit of a byte first
        out[written++] = pairs.digits[2 * bytes[at++] + 1];
    }
    size_t whole = (max - written) / 2;
    for (size_t i = 0; i < whole; ++i, ++at, written += 2)
        memcpy(out + written, pairs.digits + 2 * bytes[at], 2);
    if (written < max) out[written++] = pairs.digits[2 * bytes[at]];  // a first digit last
    return written;
}

// Groups of three bytes encoded at a time (Base64Encode ends with a NUL, so it writes into a
// buffer of its own first).
const size_t kGroupsPerStep = 1024;

size_t Base64Range(const unsigned char* bytes, size_t length, size_t from, char* out, size_t max) {
    char step[4 * kGroupsPerStep + 1];
    size_t written = 0;
    size_t group = from / 4;
    size_t skip = from % 4;  // characters of the first group already sent
    while (written < max) {
        size_t first = 3 * group;
        size_t n = std::min(3 * kGroupsPerStep, length - first);
        size_t chars = static_cast<size_t>(Base64Encode(bytes + first, static_cast<int>(n), step));
        size_t take = std::min(chars - skip, max - written);
        memcpy(out + written, step + skip, take);
        written += take;
        group += kGroupsPerStep;
        skip = 0;
    }
    return written;
}

}  // namespace

size_t EncodedLength(int encoding, size_t length) {
    return encoding == ENC_MIME ? 4 * ((length + 2) / 3) : 2 * length;
}

size_t EncodeRange(int encoding, const void* bytes, size_t length, size_t from, char* out,
                   size_t max) {
    size_t total = EncodedLength(encoding, length);
    if (!bytes || from >= total) return 0;
    max = std::min(max, total - from);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    return encoding == ENC_MIME ? Base64Range(b, length, from, out, max)
                                : HexRange(b, from, out, max);
}
