// Lowband's tag numbers and application list texts.
#include "tag_number.h"

#include <gtest/gtest.h>

namespace lowband {
namespace {

TEST(LowbandTagNumber, TextsAndNumbers) {
    const struct {
        uint64_t number;
        const char* text;
    } cases[] = {
        {0x0010000000000001ull, "001000000000000001"},  // bytes 01 00 00 00 00 00 10 00
        {0xFFF0000000000001ull, "-01000000000000001"},  // top group -1
        {123, "000000000000000123"},
        {0, "000000000000000000"},
        {0x3E7000000000270Full, "999000000000009999"},
        {0x000FFFFFFFFFFFFFull, "000-00000000000001"},  // bit 51 makes the low group negative
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatTagNumber(c.number), c.text);
        EXPECT_EQ(ParseCardNumber(c.text), c.number) << c.text;
    }
    // Groups that do not fit their width give the whole text, up to 22 characters.
    EXPECT_EQ(FormatTagNumber(0x7FF7FFFFFFFFFFFFull), "20472251799813685247");
    EXPECT_EQ(FormatTagNumber(0x8008000000000000ull), "-2048-2251799813685248");
    // A text is read in its two groups; what does not make a number counts 0.
    EXPECT_EQ(ParseCardNumber(" -1000000000000001"), 0xFFF0000000000001ull);
    EXPECT_EQ(ParseCardNumber("abc00000000000000x"), 0u);
    EXPECT_EQ(ParseCardNumber("12"), 12ull << 52);
}

TEST(LowbandTagNumber, ApplicationList) {
    const uint8_t two[] = {0, 1, 2, 5, 6, 1, 0};
    EXPECT_EQ(ApplicationList(two, sizeof two), "Base App: V2.5, LF: V1.0");
    const uint8_t names[] = {0, 2, 1,  0, 3, 1, 0, 4, 1, 0, 5, 1,  0,   7,
                             1, 0, 17, 3, 4, 0, 9, 9, 8, 0, 0, 16, 255, 255};
    EXPECT_EQ(ApplicationList(names, sizeof names),
              "ISO 14443-A: V1.0, ISO 14443-B: V1.0, ISO 15693: V1.0, Tag-it: V1.0, "
              "ISO 14443-4: V1.0, Bootloader: V3.4, Unknown: V9.9, Unknown: V0.0, "
              "Unknown: V255.255");
    const uint8_t firstOnly[] = {0};
    EXPECT_EQ(ApplicationList(firstOnly, 1), "");
    EXPECT_EQ(ApplicationList(two, 6), "Base App: V2.5");  // a group cut short is left out
}

}  // namespace
}  // namespace lowband
