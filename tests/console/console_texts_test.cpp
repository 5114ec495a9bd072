// The console's texts: reply lines, free messages, device ids and template data.
#include "console/console_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/template_files.h"

namespace {

using Lines = std::vector<std::string>;

// The prefix ">>> " belongs to the receive and not to each message: it stands once, on the first
// line, and uses up 4 of its 100 characters. So 97 characters give a line of 4 + 96 and a second
// line holding the last one. Two leading NULs leave the prefix alone on its line and add no
// further empty line.
TEST(ConsoleTexts, RepliesAreCutAtEachNulAndIntoLinesOf100) {
    // The letter changes exactly where a cut is due, at 100 and 200, so a cut in the wrong place
    // shows as a line of mixed letters.
    const std::string a250 = std::string(100, 'a') + std::string(100, 'b') + std::string(50, 'c');
    struct Case {
        const char* name;
        std::string received;
        Lines lines;
    } cases[] = {
        {"one short message", std::string("<Disco/>\0", 9), {">>> <Disco/>"}},
        {"two messages in one receive", std::string("<A/>\0<B/>\0", 10), {">>> <A/>", "<B/>"}},
        {"a message of 250 characters after the first one",
         std::string("<A/>\0", 5) + a250 + std::string(1, '\0'),
         {">>> <A/>", std::string(100, 'a'), std::string(100, 'b'), std::string(50, 'c')}},
        {"the prefix counts in the first line",
         std::string(97, 'x'),
         {">>> " + std::string(96, 'x'), "x"}},
        {"a piece without its NUL (the rest comes with the next receive)",
         std::string("<A/>\0<Par", 9),
         {">>> <A/>", "<Par"}},
        {"empty messages show nothing", std::string("\0\0<A/>\0", 7), {">>> ", "<A/>"}},
    };
    for (const Case& c : cases) {
        // The size goes along because the received bytes hold NULs, at which a plain C string
        // would end.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console::ReplyLines(c.received.data(), c.received.size()), c.lines);
    }
}

// The last row shows the limit of 255 characters: after 250 letters only "12345" fits, so the
// number is cut and the second one is lost. In "%%d" the first percent sign is copied and the "%d"
// after it is replaced, which gives "%7".
TEST(ConsoleTexts, FreeMessagesTakeTheDeviceIdForEveryPercentD) {
    struct Case {
        std::string line;
        int id;
        std::string message;
    } cases[] = {
        {"<Request DeviceId='%d'/>\n", 105, "<Request DeviceId='105'/>\n"},
        {"<Invoke DeviceId='%d' Action='X' Id='%d'/>", 100,
         "<Invoke DeviceId='100' Action='X' Id='100'/>"},
        {"%s %x %%d %", 7, "%s %x %7 %"},  // only "%d" means something
        {"no placeholder", 1, "no placeholder"},
        {std::string(250, 'y') + "%d%d", 123456, std::string(250, 'y') + "12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(console::FormatMessage(c.line, c.id), c.message);
    }
}

// Only the first ten characters count: "00000001234567" is read as "0000000123", which is 123, and
// "12345678901" as 1234567890, which still fits an int. Text without a leading number gives 0,
// which the clamp raises to 100.
TEST(ConsoleTexts, DeviceIdIsTheNumberOfTheFirstLineAndClampsTo100Through199) {
    struct Case {
        std::string text;
        int id;
        int clamped;
    } cases[] = {
        {"105", 105, 105},
        {"250", 250, 199},
        {"99", 99, 100},
        {"", 0, 100},
        {"abc", 0, 100},
        {"150\n170", 150, 150},
        {" 120", 120, 120},
        {"-5", -5, 100},
        {"00000001234567", 123, 123},
        {"12345678901", 1234567890, 199},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(console::DeviceIdFromText(c.text), c.id);
        EXPECT_EQ(console::ClampDeviceId(console::DeviceIdFromText(c.text)), c.clamped);
    }
}

// A header is 48 bytes, 32 digits and 16 more. Content that is shorter, or has another character
// among the first 32, comes back unchanged instead of losing its first 48 bytes.
TEST(ConsoleTexts, TemplateDataFollowsAWholeHeaderOnly) {
    const std::string digits32(32, '7');
    // The lengths are given because the marks contain NULs: 2 + 12 + 2 makes the 16 bytes after
    // the digits.
    const std::string marks = std::string("\x80\x01", 2) + std::string(12, '\0') + "01";
    const std::string body(400, 'T');
    struct Case {
        const char* name;
        std::string content;
        std::string data;
    } cases[] = {
        {"header and templates", digits32 + marks + body, body},
        {"header alone", digits32 + marks, ""},
        {"a non-digit among the first 32 bytes", "1234X" + std::string(27, '1') + marks + body,
         "1234X" + std::string(27, '1') + marks + body},
        {"32 digits but shorter than a header", digits32 + "0102", digits32 + "0102"},
        {"shorter than 32 bytes", "12345", "12345"},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console::TemplateData(c.content), c.data);
    }
}

// Empty data still gives one chunk, an empty one. The 4048 bytes make ten chunks of 384, which is
// 3840, and a last one of 208.
TEST(ConsoleTexts, TemplateDataGoesInChunksOf384) {
    struct Case {
        size_t size;
        std::vector<size_t> chunks;
    } cases[] = {
        {0, {0}},          {1, {1}},
        {384, {384}},      {385, {384, 1}},
        {768, {384, 384}}, {4048, {384, 384, 384, 384, 384, 384, 384, 384, 384, 384, 208}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::string data;
        // The pattern repeats after 251 bytes, not after 384, so chunks in the wrong order would
        // spoil the joined text although their sizes are right.
        for (size_t i = 0; i < c.size; ++i) data += static_cast<char>(i % 251);
        std::vector<std::string> chunks = console::TemplateChunks(data);
        std::vector<size_t> sizes;
        std::string joined;
        for (const std::string& chunk : chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, c.chunks);
        EXPECT_EQ(joined, data);
    }
}

// The digits are kept as text, leading zeros included, and end at the first other character:
// "12ab34.fng" gives "12", and the later digits do not count.
TEST(ConsoleTexts, CardIdIsTheLeadingDigitsOfTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"00000123a.fng", "00000123"},
        {"00000042.fng", "00000042"},
        {"finger.fng", ""},
        {"12ab34.fng", "12"},
        {".fng", ""},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(console::CardIdFromFileName(name), id) << name;
}

}  // namespace
