// The hexadecimal and Base64 codecs: encoding round-trips, and decoding any text stays
// within its buffer and agrees with the decoding rules written out plainly here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velt/errcode.h"
#include "velt/memory.h"

namespace {

void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "codec check failed: %s\n", what);
    abort();
}

int Base64Value(char c) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = c ? strchr(alphabet, c) : nullptr;
    return at ? static_cast<int>(at - alphabet) : -1;
}

int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// Pairs of characters, high nibble first; anything but a digit counts as 0; a final
// unpaired character is ignored; fewer than two characters give nothing.
std::string ExpectedHex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(HexNibble(text[i]) << 4 | HexNibble(text[i + 1]));
    return out;
}

// Characters outside the alphabet are skipped, the first "=" ends the text; groups of four
// values give three bytes, a last group of 1, 2 or 3 values gives 1, 1 or 2 bytes.
std::string ExpectedBase64(const std::string& text) {
    std::string out;
    unsigned group = 0;
    int taken = 0;
    for (char c : text) {
        if (c == '=') break;
        int v = Base64Value(c);
        if (v < 0) continue;
        group = group << 6 | static_cast<unsigned>(v);
        if (++taken == 4) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
            taken = 0;
        }
    }
    if (taken == 1) out += static_cast<char>(group << 2);
    if (taken == 2) out += static_cast<char>(group >> 4);
    if (taken == 3) {
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    }
    return out;
}

std::string Decoded(int kind, const std::string& text) {
    int length = -1;
    char* bytes = DecodeBinary(kind, text.data(), static_cast<int>(text.size()), &length);
    Check(bytes ? length > 0 : length == 0, "decoded length agrees with the buffer");
    std::string out = bytes ? std::string(bytes, length) : std::string();
    if (bytes) ServerFree(bytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int kind = data[0] % 2 ? ENC_MIME : ENC_HEXA;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    // Encoding: exact length, only the alphabet, and decoding gives the bytes back.
    char* text = EncodeBinary(kind, bytes.data(), static_cast<int>(bytes.size()));
    Check(text != nullptr, "encoding gives a text");
    std::string encoded(text);
    ServerFree(text);
    size_t n = bytes.size();
    if (kind == ENC_HEXA) {
        Check(encoded.size() == 2 * n, "hexadecimal has two characters per byte");
        Check(encoded.find_first_not_of("0123456789ABCDEF") == std::string::npos,
              "hexadecimal is upper case");
    } else {
        Check(encoded.size() == 4 * ((n + 2) / 3), "Base64 has four characters per three bytes");
        size_t pad = encoded.find('=');
        Check(pad == std::string::npos || pad >= encoded.size() - 2, "padding only at the end");
    }
    Check(Decoded(kind, encoded) == bytes, "decoding the encoded text gives the bytes back");

    // Decoding any text (up to its first NUL, as the server hands texts on).
    std::string any = bytes.substr(0, bytes.find('\0'));
    std::string got = Decoded(kind, any);
    Check(got == (kind == ENC_HEXA ? ExpectedHex(any) : ExpectedBase64(any)),
          "decoding follows the rules");
    return 0;
}
