// The tag reader simulator's lines and the values the host must report for them.
#include "tag_lines.h"

#include <gtest/gtest.h>

namespace ascii_reader {
namespace {

TEST(TagLines, BytesAndValues) {
    EXPECT_EQ(StxLine(0x12AB),
              "\x02"
              "00000012AB4F\r\n\x03");
    EXPECT_EQ(StxLine(0x12AB, "\n\r"),
              "\x02"
              "00000012AB4F\n\r\x03");
    // The whole number in decimal, padded to 16 digits: 0x12AB is 4779.
    EXPECT_EQ(StxValue(0x12AB), "0000000000004779");
    EXPECT_EQ(BLine(0x12AB), "B00000012AB7E21A0=00001T7\r\n");
    // The B value leaves out the lowest byte: 0x12AB becomes 0x12, which is 18. In the same way 40
    // set bits give 4294967295, or 0xFFFFFFFF.
    EXPECT_EQ(BValue(0x12AB), "0000000000000018");
    EXPECT_EQ(BrokenBLine(1), "B00000000017E21A0=00101T7\r\n");
    // 40 bits at most.
    EXPECT_EQ(StxLine(0x1FFFFFFFFFFull).substr(1, 10), "FFFFFFFFFF");
    EXPECT_EQ(StxValue(0xFFFFFFFFFFull), "0001099511627775");
    EXPECT_EQ(BValue(0xFFFFFFFFFFull), "0000004294967295");
}

TEST(TagLines, NoiseStartsNoLine) {
    const std::string noise = Noise(4000, 3);
    EXPECT_EQ(noise.size(), 4000u);
    // B and \x02 are the characters that open the two line forms.
    EXPECT_EQ(noise.find('B'), std::string::npos);
    EXPECT_EQ(noise.find('\x02'), std::string::npos);
    // The same second argument repeats the same bytes, and a shorter noise is a prefix of a longer
    // one.
    EXPECT_EQ(Noise(50, 3), noise.substr(0, 50));
}

}  // namespace
}  // namespace ascii_reader
