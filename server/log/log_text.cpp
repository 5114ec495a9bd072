#include "log/log_text.h"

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
