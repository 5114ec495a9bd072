#include "log/log_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace logtext {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Not zero when a byte of the word is below 0x20 or is 0x7F (TAB included: the bytes of such
// a word are then looked at one by one).
inline uint64_t MayHoldEscaped(uint64_t word) {
    uint64_t below = (word - kOnes * 0x20) & ~word & kHighBits;
    uint64_t del = word ^ (kOnes * 0x7F);
    uint64_t isDel = (del - kOnes) & ~del & kHighBits;
    return below | isDel;
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

size_t FirstEscaped(const char* text, size_t length) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= length; i += sizeof(uint64_t)) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof word);
        if (!MayHoldEscaped(word)) continue;
        for (size_t k = i; k < i + sizeof word; ++k)
            if (IsEscaped(bytes[k])) return k;
    }
    for (; i < length; ++i)
        if (IsEscaped(bytes[i])) return i;
    return length;
}

void AppendEscaped(std::string& out, const char* text, size_t length) {
    size_t at = 0;
    while (at < length) {
        size_t next = at + FirstEscaped(text + at, length - at);
        out.append(text + at, next - at);
        if (next == length) break;
        unsigned char c = static_cast<unsigned char>(text[next]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        at = next + 1;
    }
}

namespace {

// Characters of the escape of a byte shown as one.
inline size_t EscapeLength(unsigned char c) {
    return c == '\r' || c == '\n' ? 2 : 4;
}

}  // namespace

size_t EscapedLength(const char* text, size_t length) {
    size_t written = 0;
    size_t at = 0;
    while (at < length) {
        size_t next = at + FirstEscaped(text + at, length - at);
        written += next - at;
        if (next == length) break;
        written += EscapeLength(static_cast<unsigned char>(text[next]));
        at = next + 1;
    }
    return written;
}

size_t FittingLength(const char* text, size_t length, size_t room) {
    size_t at = 0;
    while (at < length) {
        size_t next = at + FirstEscaped(text + at, std::min(length, at + room) - at);
        // The plain bytes up to next all fit (next - at <= room).
        room -= next - at;
        if (next == length || room == 0) return next;
        unsigned char c = static_cast<unsigned char>(text[next]);
        if (!IsEscaped(c)) return next;  // room ended on a plain byte
        size_t escape = EscapeLength(c);
        if (escape > room) return next;
        room -= escape;
        at = next + 1;
    }
    return length;
}

std::string Escaped(const char* text, size_t length) {
    std::string out;
    out.reserve(length + 16);
    AppendEscaped(out, text, length);
    return out;
}

size_t TrailingLineBreaks(const char* text, size_t length) {
    size_t n = 0;
    while (n < length && (text[length - 1 - n] == '\r' || text[length - 1 - n] == '\n')) ++n;
    return n;
}

}  // namespace logtext
