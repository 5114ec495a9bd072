// parseBarcode over a table of reports.
#include "barcode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Made by count and character, because a string built from the literal "\0" would stop at the zero
// and be empty.
std::string Nul() {
    return std::string(1, '\0');
}

// Six bytes: four fixed ones, the kind at byte 4 and a zero at byte 5. The length 4 is passed
// because the literal holds zeros, at which the string would otherwise end.
std::string Header(char kind = '\x11') {
    return std::string("\x02\x00\x00\x1A", 4) + kind + Nul();
}

struct Case {
    const char* what;
    std::string report;
    // A smaller n cuts the report: 9 leaves the six header bytes and "305" of the card.
    int n;  // -1: the report's length
    bool supported;
    std::string number;
    std::string surnames;
};

// The number takes up to eight bytes from byte 6 and ends early at a 0x00. The name starts at byte
// 14 whatever the number's length, and the surname is what follows its last blank before the 0x00.
// With no blank or no 0x00 there is no surname, yet the report is still supported.
TEST(ParseBarcode, Table) {
    const std::string card = Header() + "30517294" + "LUCIA FERRANDIZ" + Nul();
    std::string full = Header() + "56565656" + "ADRIAN PUIG ";
    // Filled with X up to 1024 bytes, so the name has a blank but no 0x00 to end it.
    full.resize(1024, 'X');
    const Case cases[] = {
        {"card", card, -1, true, "30517294", "FERRANDIZ"},
        {"header alone", Header(), -1, true, "", ""},
        {"five bytes", Header().substr(0, 5), -1, false, "", ""},
        {"another kind", Header('\x12') + "30517294LUCIA FERRANDIZ" + Nul(), -1, false, "", ""},
        {"ten digits", Header() + "8024613579PABLO ROIG" + Nul(), -1, true, "80246135", "ROIG"},
        {"number ended by 0x00", Header() + "1234" + Nul() + "567" + "ANA ROS" + Nul(), -1, true,
         "1234", "ROS"},
        {"number cut by n", card, 9, true, "305", ""},
        {"no blank", Header() + "12121212SOFIAVERA" + Nul(), -1, true, "12121212", ""},
        {"blank right before 0x00", Header() + "12121212SOFIA " + Nul(), -1, true, "12121212", ""},
        {"only blank after 0x00", Header() + "34343434SOFIA" + Nul() + " VERA", -1, true,
         "34343434", ""},
        {"the last of several blanks", Header() + "34343434ANA MARIA ROS" + Nul() + "XY", -1, true,
         "34343434", "ROS"},
        {"no 0x00", Header() + "34343434SOFIA VERA", -1, true, "34343434", ""},
        {"1024 bytes without 0x00", full, -1, true, "56565656", ""},
        {"blank at byte 13 not in the text", Header() + "3434343 " + "VERA" + Nul(), -1, true,
         "3434343 ", ""},
        {"markup kept as read", Header() + "1&2<3'45" + "ANA O'NEILL&<LEE" + Nul(), -1, true,
         "1&2<3'45", "O'NEILL&<LEE"},
        {"bytes above 0x7F", Header() + "66778899JOSE MU\xD1OZ" + Nul(), -1, true, "66778899",
         "MU\xD1OZ"},
    };
    for (const Case& c : cases) {
        // As -1 stands for the full length here, a negative n is tried in the test below.
        int n = c.n == -1 ? static_cast<int>(c.report.size()) : c.n;
        lineola::Barcode b =
            lineola::parseBarcode(reinterpret_cast<const unsigned char*>(c.report.data()), n);
        EXPECT_EQ(b.supported, c.supported) << c.what;
        EXPECT_EQ(b.number, c.number) << c.what;
        EXPECT_EQ(b.surnames, c.surnames) << c.what;
    }
}

TEST(ParseBarcode, FailedOrEmptyReadIsNotSupported) {
    // Five bytes reach the kind but not the whole header, so six is the least that is accepted.
    // The first four bytes are zero here, unlike in Header, and the report is still supported.
    const unsigned char report[8] = {0, 0, 0, 0, 0x11, 0, '1', '2'};
    for (int n : {-1, 0, 5}) EXPECT_FALSE(lineola::parseBarcode(report, n).supported) << n;
    EXPECT_TRUE(lineola::parseBarcode(report, 6).supported);
}

}  // namespace
