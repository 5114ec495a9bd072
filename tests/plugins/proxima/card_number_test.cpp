// Proxima's card numbers: request texts, the write command and the read answer.
#include "card_number.h"

#include <gtest/gtest.h>

namespace proxima {
namespace {

// Parsing skips leading blanks, takes a sign and stops at the first character that is no digit, so
// "\t7 8" is 7; text without digits counts as 0, and overflow clamps to the int64_t limits.
// Writable numbers run from 0 to 1099511627775, which is 2^40 - 1.
TEST(ProximaNumber, RequestTexts) {
    const struct {
        const char* text;
        int64_t number;
        bool writable;
    } cases[] = {
        {"305419896", 305419896, true},
        {"  +42", 42, true},
        {"\t7 8", 7, true},
        {"12abc", 12, true},
        {"abc", 0, true},
        {"", 0, true},
        {"-0", 0, true},
        {"1099511627775", 1099511627775, true},
        {"1099511627776", 1099511627776, false},
        {"-1", -1, false},
        {"99999999999999999999", INT64_MAX, false},
        {"-99999999999999999999", INT64_MIN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseCardText(c.text), c.number);
        EXPECT_EQ(Writable(c.number), c.writable);
    }
}

TEST(ProximaNumber, WriteCommand) {
    // 305419896 is 0x12345678, padded with zeros to ten upper-case digits.
    EXPECT_EQ(WriteCommand(305419896), "BD0012345678BS");
    EXPECT_EQ(WriteCommand(0), "BD0000000000BS");
    EXPECT_EQ(WriteCommand(kCardLimit - 1), "BDFFFFFFFFFFBS");
    EXPECT_EQ(WriteCommand(0xABCDEF), "BD0000ABCDEFBS");
}

TEST(ProximaNumber, ReadAnswers) {
    // The ten digits sit at offsets 1 to 10. The "\x02" literals stand apart because the hex
    // escape would otherwise swallow the digits after it.
    const struct {
        const char* answer;  // 13 bytes
        bool card;
        uint64_t number;
    } cases[] = {
        {"\x02"
         "0012345678\r\n",
         true, 305419896},
        {"X00abcDEF01YZ", true, 0xABCDEF01},
        {"\x02"
         "FFFFFFFFFF\r\n",
         true, 0xFFFFFFFFFF},
        {"\x02"
         "??????????\r\n",
         false, 0},
        {"\x02"
         "00123456G8\r\n",
         false, 0},
        {"\x02"
         " 012345678\r\n",
         false, 0},
        {"\x02"
         "0x12345678\r\n",
         false, 0},
        {"00012345678\r\n", true, 0x0012345678},  // the first byte is never looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // 99 matches no expected number, so an accepted answer that stored nothing would fail the
        // comparison.
        uint64_t number = 99;
        EXPECT_EQ(CardFromAnswer(c.answer, number), c.card);
        if (c.card) {
            EXPECT_EQ(number, c.number);
        }
    }
}

}  // namespace
}  // namespace proxima
