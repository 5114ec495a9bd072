/*
 * Converts between the 64-bit tag number and its decimal card text, and renders the application
 * list. The number is split at bit 52 into two signed groups, which both directions must treat
 * alike.
 */
#include "tag_number.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lowband {

namespace {

constexpr uint64_t kLowMask = (uint64_t{1} << 52) - 1;

// A group of `width` characters of the text (fewer at its end) as a decimal number.
long long Group(const char* text, size_t offset, size_t width) {
    // Never looks past the group's end, and a text that stops before offset leaves the group
    // empty, giving 0. For "12345" with offset 3 and width 15, length is 5 and the group is "45".
    const size_t length = strnlen(text, offset + width);
    char group[32] = {};
    if (length > offset) memcpy(group, text + offset, length - offset);
    return strtoll(group, nullptr, 10);
}

const char* ApplicationName(int id) {
    switch (id) {
        case 1:
            return "Base App: ";
        case 2:
            return "ISO 14443-A: ";
        case 3:
            return "ISO 14443-B: ";
        case 4:
            return "ISO 15693: ";
        case 5:
            return "Tag-it: ";
        case 6:
            return "LF: ";
        case 7:
            return "ISO 14443-4: ";
        case 17:
            return "Bootloader: ";
        default:
            return "Unknown: ";
    }
}

}  // namespace

std::string FormatTagNumber(uint64_t number) {
    int64_t top = static_cast<int64_t>(number >> 52);
    // Sign extension of 12 bits: 0xFFF is 4095 - 4096 = -1, printed as "-01".
    if (top & 0x800) top -= 0x1000;
    int64_t low = static_cast<int64_t>(number & kLowMask);
    if (low & (int64_t{1} << 51)) low -= int64_t{1} << 52;
    char text[48];
    snprintf(text, sizeof text, "%03" PRId64 "%015" PRId64, top, low);
    return text;
}

uint64_t ParseCardNumber(const char* text) {
    // The mask turns a negative group back into its 12-bit pattern: "-01" gives -1, then 0xFFF.
    const uint64_t top = static_cast<uint64_t>(Group(text, 0, 3)) & 0xFFF;
    const uint64_t low = static_cast<uint64_t>(Group(text, 3, 15)) & kLowMask;
    return top << 52 | low;
}

std::string ApplicationList(const uint8_t* data, int length) {
    std::string text;
    // With length 8 the entries start at 1 and 4; byte 7 begins no whole group and is left out.
    for (int i = 1; i + 3 <= length; i += 3) {
        if (!text.empty()) text += ", ";
        char version[16];
        snprintf(version, sizeof version, "V%u.%u", data[i + 1], data[i + 2]);
        text += ApplicationName(data[i]);
        text += version;
    }
    return text;
}

}  // namespace lowband
