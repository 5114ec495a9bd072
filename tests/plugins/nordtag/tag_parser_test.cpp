// The Nordtag reader's lines through the parser alone.
#include "tag_parser.h"

#include <gtest/gtest.h>

#include "tag_cases.h"

namespace {

using nordtag_test::TagCases;

// Reads the value as soon as a byte completes a tag, so a piece holding two lines gives both, in
// order.
std::vector<std::string> Feed(nordtag::TagParser& parser, const std::string& bytes) {
    std::vector<std::string> tags;
    for (unsigned char b : bytes)
        if (parser.Feed(b)) tags.push_back(parser.Value());
    return tags;
}

TEST(NordtagParser, Lines) {
    for (const auto& c : TagCases()) {
        SCOPED_TRACE(c.what);
        nordtag::TagParser parser;
        EXPECT_EQ(Feed(parser, c.bytes), c.tags);
    }
}

TEST(NordtagParser, LinesInPieces) {
    // The parser keeps its place between pieces: every cut gives the same tags.
    for (const auto& c : TagCases()) {
        // Cuts run from 1 to size - 1, so neither piece is empty, and each cut gets a new parser
        // so that no state carries over.
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.what) + " cut at " + std::to_string(cut));
            nordtag::TagParser parser;
            std::vector<std::string> tags = Feed(parser, c.bytes.substr(0, cut));
            for (const auto& t : Feed(parser, c.bytes.substr(cut))) tags.push_back(t);
            EXPECT_EQ(tags, c.tags);
        }
    }
}

TEST(NordtagParser, ResetDropsAHalfLine) {
    nordtag::TagParser parser;
    const std::string line = std::string("\x02") + "0000000123CC\r\n\x03";
    // Eight bytes are the 0x02 and seven digits, which leaves the parser inside the line.
    EXPECT_TRUE(Feed(parser, line.substr(0, 8)).empty());
    EXPECT_NE(parser.State(), 0);
    parser.Reset();
    EXPECT_EQ(parser.State(), 0);
    // The rest holds neither 0x02 nor B, so it cannot start a line; it would complete the tag only
    // if the reset had kept the first half.
    EXPECT_TRUE(Feed(parser, line.substr(8)).empty());
    // The same parser must still read a full line after the reset: 0x123 is 291.
    EXPECT_EQ(Feed(parser, line), std::vector<std::string>{"0000000000000291"});
}

TEST(NordtagParser, TagValues) {
    EXPECT_EQ(nordtag::TagValue("00000012AB", true), "0000000000004779");
    EXPECT_EQ(nordtag::TagValue("00000012AB", false), "0000000000000018");
    // The x ends the digits after the first 0, so a 0x prefix is not skipped as a number parser in
    // base 16 might do.
    EXPECT_EQ(nordtag::TagValue("0x12345678", true), "0000000000000000");
    // A first character that is no digit gives an empty text, not a zero.
    EXPECT_EQ(nordtag::TagValue("-123456789", true), "");
    // The NUL ends the digits after the 7. The literal is split so that the zeros do not join the
    // octal escape, and the length 10 keeps the constructor from stopping at the NUL.
    EXPECT_EQ(nordtag::TagValue(std::string("7\0"
                                            "00000000",
                                            10)
                                    .c_str(),
                                true),
              "0000000000000007");
}

}  // namespace
