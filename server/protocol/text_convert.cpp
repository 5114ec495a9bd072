// UTF-16 to single-byte and wide text, and decimal attribute values.
#include "protocol/text_convert.h"

#include <cctype>
#include <climits>

namespace {

bool IsHighSurrogate(XMLCh c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(XMLCh c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Appends the characters of text, length code units or up to its NUL when length is npos, at
// most limit of them.
void Append(std::string& out, const XMLCh* text, size_t length, size_t limit) {
    if (!text) return;
    size_t kept = 0;
    // i walks code units while kept counts characters written, so a surrogate pair uses up one
    // unit of limit, not two.
    for (size_t i = 0; kept < limit && (length == std::string::npos ? text[i] != 0 : i < length);
         ++i, ++kept) {
        XMLCh c = text[i];
        if (c <= 0xFF) {
            out += static_cast<char>(c);
            continue;
        }
        // D83D DE00 gives one '?', a lone surrogate one of its own. Without a length the look
        // ahead stops at worst on the NUL; with one it must not pass the end.
        if (IsHighSurrogate(c) && (length == std::string::npos || i + 1 < length) &&
            IsLowSurrogate(text[i + 1]))
            ++i;
        out += '?';
    }
}

}  // namespace

std::string ToSingleByte(const XMLCh* text, size_t length, size_t limit) {
    std::string out;
    Append(out, text, length, limit);
    return out;
}

std::string ToSingleByte(const XMLCh* text, size_t limit) {
    std::string out;
    Append(out, text, std::string::npos, limit);
    return out;
}

void AppendSingleByte(std::string& out, const XMLCh* text, size_t length) {
    Append(out, text, length, std::string::npos);
}

std::wstring ToWide(const XMLCh* text) {
    std::wstring out;
    if (!text) return out;
    for (size_t i = 0; text[i]; ++i) {
        char32_t c = text[i];
        // A surrogate without its partner is copied as its own value.
        if (IsHighSurrogate(text[i]) && IsLowSurrogate(text[i + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

int ReadDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at each digit keeps value * 10 far from overflow however many digits follow.
        // The bound is one above INT_MAX so that "-2147483648" still comes out exact; a positive
        // number is brought down to INT_MAX after the sign is applied.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    return static_cast<int>(value);
}
