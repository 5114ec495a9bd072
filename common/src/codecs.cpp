// Hexadecimal and Base64 codecs for binary parameter values. Every result buffer comes
// from ServerAlloc so that it can become a parameter's value on either side of the
// plug-in boundary.
#include <cstring>

#include "velt/errcode.h"
#include "velt/memory.h"

namespace {

// Converts binary parameter values to and from text, as Base64 for ENC_MIME and as hexadecimal for
// every other kind. EncodeBinary and DecodeBinary normalise their arguments and pick the codec;
// the helpers behind them size and allocate the result, then fill it through the digit and Base64
// routines, which allocate nothing and trust the caller's buffer size. Encoders end their text
// with a NUL, while decoded bytes get none and are delimited by the reported length alone. No
// state is kept between calls.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of a Base64 character, -1 for characters outside the alphabet.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

char* EncodeHex(const unsigned char* bytes, int length) {
    // Widened to size_t before doubling, so a length above half the int range doesn't overflow.
    // Length 0 still gives a one-byte buffer holding an empty text.
    char* out = static_cast<char*>(ServerAlloc(2 * static_cast<size_t>(length) + 1));
    if (!out) return nullptr;
    for (int i = 0; i < length; ++i) {
        out[2 * i] = HexDigit(bytes[i] >> 4);
        out[2 * i + 1] = HexDigit(bytes[i] & 0x0F);
    }
    out[2 * length] = '\0';
    return out;
}

char* EncodeBase64(const unsigned char* bytes, int length) {
    // Rounds up to whole groups of three: 4 bytes make 2 groups, so 8 characters and the NUL, 9 in
    // all.
    size_t size = 4 * ((static_cast<size_t>(length) + 2) / 3) + 1;
    char* out = static_cast<char*>(ServerAlloc(size));
    if (!out) return nullptr;
    Base64Encode(bytes, length, out);
    return out;
}

char* DecodeHex(const char* text, int length, int* lengthOut) {
    if (length < 2) return nullptr;
    // An odd last digit is dropped: "ABC" gives the single byte 0xAB.
    int n = length / 2;
    char* out = static_cast<char*>(ServerAlloc(static_cast<size_t>(n)));
    if (!out) return nullptr;
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<char>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1]));
    *lengthOut = n;
    return out;
}

char* DecodeBase64(const char* text, int length, int* lengthOut) {
    if (length <= 0) return nullptr;
    // Room for every group the text can hold, less what its padding says is missing; the
    // padding characters themselves carry no bits, so this always covers the result.
    size_t size = 3 * ((static_cast<size_t>(length) + 3) / 4);
    if (text[length - 1] == '=') --size;
    if (length >= 2 && text[length - 2] == '=' && text[length - 1] == '=') --size;
    if (size == 0) return nullptr;
    unsigned char* out = static_cast<unsigned char*>(ServerAlloc(size));
    if (!out) return nullptr;
    int n = Base64Decode(text, length, out);
    // Text without one alphabet character, such as "====", decodes to nothing; the buffer is freed
    // here because the caller only sees nullptr.
    if (n == 0) {
        ServerFree(out);
        return nullptr;
    }
    *lengthOut = n;
    return reinterpret_cast<char*>(out);
}

}  // namespace

char HexDigit(int nibble) {
    nibble &= 0x0F;
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

int Base64Encode(const unsigned char* bytes, int length, char* out) {
    int o = 0;
    int i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
        out[o++] = kBase64Alphabet[v & 0x3F];
    }
    int rest = length - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the 24 bits so the missing ones read as
        // zero. The single byte 0x4D gives values 19 and 16, then padding: "TQ==".
        unsigned v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out[o++] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

int Base64Decode(const char* text, int textLength, unsigned char* out) {
    int o = 0;
    unsigned group = 0;
    int taken = 0;  // values in the current group
    for (int i = 0; i < textLength && text[i] != '='; ++i) {
        int v = Base64Value(text[i]);
        // Skipped characters don't count towards the group, so line breaks may fall anywhere, even
        // inside a group of four.
        if (v < 0) continue;
        group = (group << 6) | static_cast<unsigned>(v);
        if (++taken == 4) {
            out[o++] = static_cast<unsigned char>(group >> 16);
            out[o++] = static_cast<unsigned char>(group >> 8);
            out[o++] = static_cast<unsigned char>(group);
            group = 0;
            taken = 0;
        }
    }
    switch (taken) {
        case 1:  // a lone value: its six bits, then zero bits
            out[o++] = static_cast<unsigned char>(group << 2);
            break;
        // Two values hold 12 bits, of which the top 8 are the byte: "TQ" gives 1232, and 1232 >> 4
        // is 0x4D.
        case 2:
            out[o++] = static_cast<unsigned char>(group >> 4);
            break;
        // Three values hold 18 bits: two bytes, with the lowest 2 bits discarded.
        case 3:
            out[o++] = static_cast<unsigned char>(group >> 10);
            out[o++] = static_cast<unsigned char>(group >> 2);
            break;
        default:
            break;
    }
    return o;
}

char* EncodeBinary(int kind, const void* bytes, int length) {
    // Null or negative input becomes length 0, so the result is an empty text and the pointer is
    // never read.
    if (!bytes || length < 0) length = 0;
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    return kind == ENC_MIME ? EncodeBase64(b, length) : EncodeHex(b, length);
}

char* DecodeBinary(int kind, const char* text, int* lengthOut) {
    return DecodeBinary(kind, text, text ? static_cast<int>(strlen(text)) : 0, lengthOut);
}

char* DecodeBinary(int kind, const char* text, int textLength, int* lengthOut) {
    int ignored = 0;
    // The helpers write through lengthOut unchecked and only on success, so it must point
    // somewhere and be zeroed before any early return.
    if (!lengthOut) lengthOut = &ignored;
    *lengthOut = 0;
    if (!text || textLength <= 0) return nullptr;
    // Stops at an embedded NUL, so a fixed-size field can be passed with its full size.
    int length = static_cast<int>(strnlen(text, static_cast<size_t>(textLength)));
    return kind == ENC_MIME ? DecodeBase64(text, length, lengthOut)
                            : DecodeHex(text, length, lengthOut);
}
