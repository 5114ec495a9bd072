/*
 * Builds reader lines and the values expected for them, both from the tag's low 40 bits, so that
 * they agree for larger numbers too.
 */
#include "tag_lines.h"

#include <cinttypes>
#include <cstdio>

namespace ascii_reader {

namespace {

constexpr uint64_t kTagMask = (uint64_t{1} << 40) - 1;

std::string Hex10(uint64_t tag) {
    char digits[16];
    snprintf(digits, sizeof digits, "%010" PRIX64, tag & kTagMask);
    return digits;
}

}  // namespace

std::string StxLine(uint64_t tag, const std::string& lineEnd) {
    // A line end longer than two characters is cut; a shorter one makes the whole line shorter.
    return "\x02" + Hex10(tag) + "4F" + lineEnd.substr(0, 2) + "\x03";
}

std::string BLine(uint64_t tag, const std::string& lineEnd) {
    return "B" + Hex10(tag) + "7E21A0=00001T7" + lineEnd.substr(0, 2);
}

std::string BrokenBLine(uint64_t tag) {
    return "B" + Hex10(tag) + "7E21A0=00101T7\r\n";
}

std::string StxValue(uint64_t tag) {
    char text[24];
    snprintf(text, sizeof text, "%016" PRIu64, tag & kTagMask);
    return text;
}

std::string BValue(uint64_t tag) {
    char text[24];
    // Dividing by 256 drops the last two hex digits: 0x12AB00 becomes 0x12AB, reported as
    // 0000000000004779.
    snprintf(text, sizeof text, "%016" PRIu64, (tag & kTagMask) / 256);
    return text;
}

std::string Noise(size_t n, unsigned seed) {
    static const char kBytes[] = "acdefghXYZ0123456789=T\r\n\x03\x01 .";
    std::string noise;
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Uses the upper bits because the low bits of such a generator repeat quickly; the - 1
        // leaves out the closing NUL.
        noise += kBytes[(x >> 16) % (sizeof kBytes - 1)];
    }
    return noise;
}

}  // namespace ascii_reader
