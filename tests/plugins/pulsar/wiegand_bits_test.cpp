// The card and facility numbers cut out of the Wiegand frame in an ATR.
#include "wiegand_bits.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

using namespace pulsar;

namespace {

// Facility 137 (89) and card 291 (0123) in the 26-bit frame, its parity bits set: the frame
// is the last 26 of the 32 data bits 03 12 02 47 (first historical byte 00).
const char kAtr[] = "3B050003120247";

// The texts are compared whole, spelling included. The number a case appends is the frame length
// for kLength, position plus length for kCard and kSystem, and the count of ATR characters for
// kForm.
const char kLength[] =
    "Pulsar: ERROR: getProxData(): Lenght of data in the card is less than NBITS_TOTAL. Please "
    "review NBITS_TOTAL => ";
const char kCard[] =
    "Pulsar: ERROR: definition of Num Card is out of bounds. Please revise POSBIT_CARD and "
    "NBITS_CARD => ";
const char kSystem[] =
    "Pulsar: ERROR: definition of Num System is out of bounds. Please revise POSBIT_SYSTEM and "
    "NBITS_SYSTEM => ";
const char kForm[] = "Pulsar: ERROR: Number of PROX data bytes as string doesnt match ATR len =>";

// Takes the three lengths first and then the two positions. Positions count from the first bit of
// the frame, not of the data bytes.
WiegandLayout Layout(int total, int cardBits, int systemBits, int cardPos, int systemPos) {
    WiegandLayout layout;
    layout.total = total;
    layout.cardBits = cardBits;
    layout.systemBits = systemBits;
    layout.cardPos = cardPos;
    layout.systemPos = systemPos;
    return layout;
}

// The layout as its constructor leaves it: 26 bits in all, 16 card bits at 9, 8 system bits at 1.
const WiegandLayout kDefaults;

struct Case {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    std::string atr;
    WiegandLayout layout;
    bool ok;
    const char* card;
    const char* system;
    std::string line;
};

// GoogleTest finds this by its name and parameter types. Without it, a failing case would be shown
// as a dump of the structure's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class WiegandTest : public ::testing::TestWithParam<Case> {};

// The buffers start full of 'x' and the line as "stale", so a failure has to leave two empty
// strings, and a success has to empty the line.
TEST_P(WiegandTest, CutsTheNumbersOrTellsWhyNot) {
    const Case& c = GetParam();
    // Sixteen characters hold 15 hexadecimal digits and the terminator, which is 60 bits, the
    // longest number the cases accept.
    char card[16];
    char system[16];
    memset(card, 'x', sizeof card);
    memset(system, 'x', sizeof system);
    std::string line = "stale";
    EXPECT_EQ(c.ok, getProxData(c.layout, c.atr.c_str(), card, system, &line));
    EXPECT_STREQ(c.card, card);
    EXPECT_STREQ(c.system, system);
    EXPECT_EQ(c.line, line);
}

// In kAtr the second byte, 05, counts the bytes after it; the first of those is skipped and 32
// data bits remain. The frame starts at data bit 6: 1, then 10001001 (89), then 0000000100100011
// (0123), then 1. PastTheFrame takes 12 bits from frame bit 20: 000111 and six zeros, so 1C0. It
// passes because 20 + 12 does not exceed 32. CardOf61Bits has 120 data bits, so only the 60-bit
// limit can refuse it. The last two cases fail without a line.
INSTANTIATE_TEST_SUITE_P(
    Frames, WiegandTest,
    ::testing::Values(
        Case{"Defaults", kAtr, kDefaults, true, "0123", "89", ""},
        // More historical bytes in front: the frame is still the last 26 bits.
        Case{"LongerAtr", "3B09000000000003120247", kDefaults, true, "0123", "89", ""},
        Case{"LowerCase", "3b050003120247", kDefaults, true, "0123", "89", ""},
        // Frame bits 0 to 5 (parity and the facility's top five): 110001.
        Case{"SixBits", kAtr, Layout(26, 6, 0, 0, 0), true, "31", "", ""},
        // Up to the data bits but past the frame: the missing bits are 0.
        Case{"PastTheFrame", kAtr, Layout(26, 12, 8, 20, 1), true, "1C0", "89", ""},
        Case{"WholeData", kAtr, Layout(32, 32, 0, 0, 0), true, "03120247", "", ""},
        // 72 data bits, the frame their last 64: facility 4 bits, card 60 bits.
        Case{"SixtyBits", "3B0A00112233445566778899", Layout(64, 60, 4, 4, 0), true,
             "233445566778899", "2", ""},
        Case{"FrameLongerThanData", kAtr, Layout(40, 16, 8, 9, 1), false, "", "",
             kLength + std::string("40")},
        Case{"NegativeFrame", kAtr, Layout(-1, 16, 8, 9, 1), false, "", "",
             kLength + std::string("-1")},
        Case{"NoDataBytes", "3B00", kDefaults, false, "", "", kLength + std::string("26")},
        Case{"CardPastTheData", kAtr, Layout(26, 16, 8, 20, 1), false, "", "",
             kCard + std::string("36")},
        Case{"SystemPastTheData", kAtr, Layout(26, 16, 8, 9, 30), false, "", "",
             kSystem + std::string("38")},
        Case{"NegativeCardLength", kAtr, Layout(26, -1, 8, 9, 1), false, "", "",
             kCard + std::string("8")},
        Case{"NegativeCardPosition", kAtr, Layout(26, 16, 8, -5, 1), false, "", "",
             kCard + std::string("11")},
        Case{"NegativeSystemLength", kAtr, Layout(26, 16, -8, 9, 1), false, "", "",
             kSystem + std::string("-7")},
        Case{"CardOf61Bits", "3B1000112233445566778899AABBCCDDEEFF", Layout(120, 61, 8, 0, 1),
             false, "", "", kCard + std::string("61")},
        Case{"SumPast32Bits", kAtr, Layout(26, 16, 8, INT_MAX, 1), false, "", "",
             kCard + std::string("2147483663")},
        Case{"InterfaceBytes", "3B8F8001804F0CA000000306030001000000006A", kDefaults, false, "", "",
             kForm + std::string("40")},
        Case{"NotDirectConvention", "3F050003120247", kDefaults, false, "", "",
             kForm + std::string("14")},
        Case{"SixtyFourCharacters", "3B1E" + std::string(60, '0'), kDefaults, false, "", "", ""},
        Case{"Empty", "", kDefaults, false, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit 0 is the highest bit of the first byte. The result has one digit for every four bits,
// rounded up, and leading zeros stay: five bits from 4 are 01000, written 08. Bits past the two
// bytes read as 0, so eight bits from 12 give F0. No bits give an empty string.
TEST(ExtractBits, LeadingDigitHoldsTheOddBits) {
    const unsigned char bytes[] = {0xB4, 0x0F};  // 1011 0100 0000 1111
    struct Case {
        int from;
        int n;
        const char* hex;
    } cases[] = {{0, 6, "2D"}, {0, 16, "B40F"}, {1, 3, "3"}, {12, 8, "F0"},
                 {15, 1, "1"}, {16, 4, "0"},    {0, 0, ""},  {4, 5, "08"}};
    for (const Case& c : cases) {
        char out[16];
        extractBits(c.from, c.n, bytes, 2, out);
        EXPECT_STREQ(c.hex, out) << c.from << "+" << c.n;
    }
}

}  // namespace
