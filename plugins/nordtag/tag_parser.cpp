/*
 * Recognises two kinds of tag line with one state machine and converts the tag to decimal text.
 * Feed starts a line in state 0 and collects its characters in state 1. An STX line then passes
 * through states 5 and 6, a B line through 2, 3, 4, 6, 7 and 5. As states 5 and 6 serve both
 * kinds, stxLine decides what they expect and which of them completes the line.
 */
#include "tag_parser.h"

#include <cinttypes>
#include <cstdio>

namespace nordtag {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

bool LineEnd(uint8_t byte) {
    return byte == '\r' || byte == '\n';
}

// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string TagValue(const char* characters, bool stx) {
    if (HexValue(characters[0]) < 0) return "";
    uint64_t number = 0;
    for (int i = 0; i < 10 && HexValue(characters[i]) >= 0; ++i)
        number = number << 4 | static_cast<uint64_t>(HexValue(characters[i]));
    char text[32];
    // "0000A1B2C3" is 0xA1B2C3, giving "0000000010597059" for an STX line and, as 0xA1B2,
    // "0000000000041394" for a B line. Ten digits are at most 40 bits, so after the division by
    // 256 the number fits 32 bits and the cast loses nothing.
    if (stx)
        snprintf(text, sizeof text, "%016" PRIu64, number);
    else
        snprintf(text, sizeof text, "%016u", static_cast<unsigned>(number / 256));
    return text;
}

bool TagParser::Feed(uint8_t byte) {
    switch (state) {
        case 0:
            if (byte != 'B' && byte != kStx) return false;
            stxLine = byte == kStx;
            index = 0;
            remaining = stxLine ? 12 : 16;
            state = 1;
            return false;
        case 1:
            // At most 16 characters are stored, well within the 32 of tagText.
            tagText[index++] = static_cast<char>(byte);
            if (--remaining > 0) return false;
            {
                // The result is a separate string because tagText is both the source and the
                // target. Until this point Value() would show raw characters, so it counts only
                // after Feed returned true.
                const std::string value = TagValue(tagText, stxLine);
                snprintf(tagText, sizeof tagText, "%s", value.c_str());
            }
            if (stxLine) {
                state = 5;
                remaining = 2;
            } else {
                state = 2;
            }
            return false;
        case 2:
            if (byte == '=') {
                state = 3;
                remaining = 4;
            } else {
                state = 0;
            }
            return false;
        case 3:
            if (byte != '0') {
                state = 0;
            } else if (--remaining == 0) {
                state = 4;
            }
            return false;
        case 4:
            state = 6;
            return false;
        case 5:
            if (!LineEnd(byte)) {
                state = 0;
                return false;
            }
            if (--remaining > 0) return false;
            // Both line ends are in: an STX line still needs its 0x03, while a B line is complete
            // here.
            if (stxLine) {
                state = 6;
                return false;
            }
            state = 0;
            // An empty text means the first character was no hexadecimal digit; the line is
            // consumed to its end but not reported.
            return tagText[0] != '\0';
        case 6:
            if (stxLine && byte == kEtx) {
                state = 0;
                return tagText[0] != '\0';
            }
            // For a B line only "T" leads on; for an STX line, a byte other than 0x03 drops the
            // line.
            state = !stxLine && byte == 'T' ? 7 : 0;
            return false;
        case 7:
            state = 5;
            remaining = 2;
            return false;
        default:
            state = 0;
            return false;
    }
}

}  // namespace nordtag
