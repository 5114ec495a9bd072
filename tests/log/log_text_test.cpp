// How texts are written into a trace-log line: control bytes as escapes, everything else kept.
#include "log/log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using logtext::Escaped;
using logtext::FirstEscaped;
using logtext::TrailingLineBreaks;

std::string Escape(const std::string& text) {
    return Escaped(text.data(), text.size());
}

// The escape of one byte as a reader of the log sees it.
std::string Shown(unsigned char c) {
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        return hex;
    }
    return std::string(1, static_cast<char>(c));
}

TEST(LogText, EveryByteOnItsOwnAndAmongOthers) {
    // Each byte 1..255 alone, at each place of an eight-byte word (the fast scan looks at
    // eight at a time) and after a word's worth of plain text.
    for (int b = 1; b < 256; ++b) {
        unsigned char c = static_cast<unsigned char>(b);
        bool escaped = (c < 0x20 && c != '\t') || c == 0x7F;
        SCOPED_TRACE(b);
        EXPECT_EQ(logtext::IsEscaped(c), escaped);
        EXPECT_EQ(Escape(std::string(1, static_cast<char>(c))), Shown(c));
        for (size_t at = 0; at < 19; ++at) {
            std::string text(19, 'a');
            text[at] = static_cast<char>(c);
            EXPECT_EQ(FirstEscaped(text.data(), text.size()), escaped ? at : text.size());
            EXPECT_EQ(Escape(text), std::string(at, 'a') + Shown(c) + std::string(18 - at, 'a'));
        }
    }
}

TEST(LogText, Table) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "<Disco/>", "<Disco/>"},
        {"empty", "", ""},
        {"forged line", "<Disco/>\r\n18-12-2026 02:10:00.000 [VELTDr]>Client dropped",
         "<Disco/>\\r\\n18-12-2026 02:10:00.000 [VELTDr]>Client dropped"},
        {"terminal commands", "a\x1B[2J\x07z", "a\\x1B[2J\\x07z"},
        {"tab kept", "a\tb", "a\tb"},
        {"delete", "a\x7F", "a\\x7F"},
        {"ISO-8859-1 kept", "Jos\xE9 \x80\xFF", "Jos\xE9 \x80\xFF"},
        {"backslash kept", "C:\\r\\n", "C:\\r\\n"},
        {"only line ends", "\r\n\r\n", "\\r\\n\\r\\n"},
        {"tabs in every word", std::string(40, '\t') + "\x01", std::string(40, '\t') + "\\x01"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Escape(c.text), c.shown) << c.name;
        bool any = c.text != c.shown;
        EXPECT_EQ(FirstEscaped(c.text.data(), c.text.size()) < c.text.size(), any) << c.name;
        EXPECT_EQ(logtext::EscapedLength(c.text.data(), c.text.size()), c.shown.size()) << c.name;
    }
}

// How much of a text fits a room as written: the longest start whose escaped form fits,
// never half an escape; checked against the escaped length of every start, for every room.
TEST(LogText, FittingLengthAgainstEveryRoom) {
    const std::string texts[] = {
        "",
        "<Status DeviceId='100'/>",
        std::string(40, '\x01'),
        "a\r\nb\x1B[2J\tc\x7F" + std::string(20, 'z') + "\n",
        std::string(17, 'x') + "\x01" + std::string(9, 'y') + "\r",
        "\r\r\x02"
        "abcdefgh\x03",
    };
    for (const std::string& t : texts) {
        for (size_t room = 0; room <= 4 * t.size() + 2; ++room) {
            size_t fit = logtext::FittingLength(t.data(), t.size(), room);
            ASSERT_LE(fit, t.size());
            EXPECT_LE(logtext::EscapedLength(t.data(), fit), room) << t << " room " << room;
            if (fit < t.size()) {
                EXPECT_GT(logtext::EscapedLength(t.data(), fit + 1), room)
                    << t << " room " << room << ": a longer start fits";
            }
        }
    }
}

TEST(LogText, TrailingLineBreaks) {
    struct Case {
        std::string text;
        size_t breaks;
    } cases[] = {{"", 0},          {"abc", 0},     {"abc\n", 1},   {"abc\r\n", 2},
                 {"abc\n\r\n", 3}, {"\r\n", 2},    {"a\nb", 0},    {"abc\n ", 0},
                 {"<<< x\n", 1},   {"abc\t\n", 1}, {"\n\n\n\n", 4}};
    for (const Case& c : cases)
        EXPECT_EQ(TrailingLineBreaks(c.text.data(), c.text.size()), c.breaks) << c.text;
}

}  // namespace
