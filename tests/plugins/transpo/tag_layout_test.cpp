// Transpo's request texts and tag blocks.
#include "tag_layout.h"

#include <gtest/gtest.h>

#include "request_text.h"

using namespace reader_link;

namespace transpo {
namespace {

// A request text as the device keeps it, then as it is written to the tag.
uint64_t Packed(const char* value, int width) {
    char field[17];
    RightAlign(field, width, value);
    return PackDigits(field, width);
}

TEST(TranspoTagLayout, RequestTextsBecomeNumbers) {
    const struct {
        const char* value;
        int width;
        const char* field;
        uint64_t packed;
    } cases[] = {
        {"12345678", 16, "0000000012345678", 0x12345678},
        {"1A2", 16, "00000000000001A2", 0x102},  // a non-digit is a 0 nibble
        {"12345678901234567890", 16, "1234567890123456", 0x1234567890123456},
        {"7", 2, "07", 0x07},
        {"", 16, "0000000000000000", 0},
        {"99999999", 8, "99999999", 0x99999999},
        {"123", 0, "", 0},
    };
    for (const auto& c : cases) {
        char field[17];
        RightAlign(field, c.width, c.value);
        EXPECT_STREQ(field, c.field) << c.value;
        EXPECT_EQ(Packed(c.value, c.width), c.packed) << c.value;
    }
}

TEST(TranspoTagLayout, BlocksAndTexts) {
    EXPECT_EQ(LittleEndian(0x12345678), (Block{0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(FromLittleEndian(Block{0x78, 0x56, 0x34, 0x12}), 0x12345678u);
    EXPECT_EQ(BigEndian(7), (Block{0, 0, 0, 7}));
    EXPECT_EQ(FromBigEndian(Block{0, 0, 1, 0x2A}), 0x12Au);
    EXPECT_EQ(HexText(0x12345678, 16), "0000000012345678");
    EXPECT_EQ(HexText(0xABCDEF0123456789ull, 16), "ABCDEF0123456789");
    EXPECT_EQ(HexText(7, 2), "07");
    EXPECT_EQ(HexText(0x12A, 2), "12A");  // a version of 0x100 and more comes whole
    EXPECT_EQ(HexText(0xFFFFFFFF, 2), "FFFFFFFF");
    // Decimal digits come back as they went: each nibble reads as the same digit.
    EXPECT_EQ(HexText(Packed("0012345678901234", 16), 16), "0012345678901234");
}

}  // namespace
}  // namespace transpo
