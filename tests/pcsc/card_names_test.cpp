// Card names from ATRs and the hex conversions of the PC/SC devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "atr_forms.h"
#include "card.h"
#include "pcsc_hex.h"
#include "scard_mgr.h"

using namespace pcsc;

namespace {

// Starts the buffer with before, since GetCardName adds its name after the text already there. The
// buffer must hold a terminated string before the call, even an empty one.
std::string NameOf(const pcsc_sim::Bytes& atr, const char* before = "") {
    char text[64];
    snprintf(text, sizeof text, "%s", before);
    CSCardmgr::GetCardName(text, sizeof text, static_cast<int>(atr.size()), atr.data());
    return text;
}

TEST(CardNames, FromTheReadersShortForm) {
    struct Case {
        uint8_t code;
        const char* name;
    } cases[] = {{0x11, "Mifare_Standard_1K"}, {0x21, "Mifare_Standard_4K"},
                 {0x31, "Mifare_Ultra_light"}, {0x93, "ICLASS 2KS"},
                 {0xA3, "ICLASS 16KS"},        {0xB3, "ICLASS 8x2KS"},
                 {0x41, "Unknown Card"}};
    for (const Case& c : cases) EXPECT_EQ(c.name, NameOf(pcsc_sim::ShortFormAtr(c.code)));

    // The code stays 0x11, which alone would name a Mifare 1K. Changing byte 2 from FF shows that
    // the bytes before the code must match as well.
    pcsc_sim::Bytes wrongMark = pcsc_sim::ShortFormAtr(0x11);
    wrongMark[2] = 0xFE;
    EXPECT_EQ("Unknown Card", NameOf(wrongMark));
    // The same ATR as the reader sends it, written out.
    EXPECT_EQ("ICLASS 2KS", NameOf(pcsc_sim::FromHex("3B0FFF56454C54010203040506070809 93")));
}

TEST(CardNames, FromTheStorageCardForm) {
    struct Case {
        uint16_t card;
        const char* name;
    } cases[] = {{0x0001, "Mifare_Standard_1K"},
                 {0x0004, "SLE55R_XXXX"},
                 {0x0005, "Unknown Card"},
                 {0x0006, "SR176"},
                 {0x0011, "SRF55V02S"},
                 {0x0016, "I_CODE1"},
                 {0x0017, "Unknown Card"},
                 {0x001D, "ICLASS32KS_16_16"},
                 {0x0021, "LRI64"},
                 {0x0022, "Unknown Card"},
                 {0x0100, "Unknown Card"}};
    for (const Case& c : cases) EXPECT_EQ(c.name, NameOf(pcsc_sim::StorageCardAtr(0x03, c.card)));
    // Here byte 12 is 0B where the loop above passes 0x03, and the name is still LRI64. The card
    // number comes from bytes 13 and 14, 00 21, which is 33 in decimal.
    EXPECT_EQ("LRI64", NameOf(pcsc_sim::FromHex("3B8F8001804F0CA0000003060B0021000000004D")));
    EXPECT_EQ(33, CSCardmgr::GetCardType(20, pcsc_sim::StorageCardAtr(0x0B, 0x0021).data()));

    pcsc_sim::Bytes otherRid = pcsc_sim::StorageCardAtr(0x03, 0x0001);
    // Byte 10 is the 03 inside A0 00 00 03 06. With another value there the card number is not
    // looked at and the type is 0.
    otherRid[10] = 0x04;
    EXPECT_EQ(0, CSCardmgr::GetCardType(20, otherRid.data()));
}

TEST(CardNames, OtherLengthsAreUnknownAndTheNameIsAppended) {
    pcsc_sim::Bytes nineteen = pcsc_sim::StorageCardAtr(0x03, 0x0001);
    nineteen.pop_back();
    EXPECT_EQ("Unknown Card", NameOf(nineteen));
    EXPECT_EQ("Card: Mifare_Standard_1K", NameOf(pcsc_sim::ShortFormAtr(0x11), "Card: "));

    char small[8] = "ab";
    pcsc_sim::Bytes atr = pcsc_sim::ShortFormAtr(0x11);
    // The short form is 17 bytes long. Of the 8 characters in small, "ab" takes two and the
    // terminator one, so five letters of the name fit.
    CSCardmgr::GetCardName(small, sizeof small, 17, atr.data());
    EXPECT_STREQ("abMifar", small);
}

TEST(HexText, Conversions) {
    // The AA fill makes a write past the two whole digit pairs visible.
    unsigned char bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    hexToBytes("0a1B2", bytes, 5);
    EXPECT_EQ(0x0A, bytes[0]);
    EXPECT_EQ(0x1B, bytes[1]);
    EXPECT_EQ(0xAA, bytes[2]) << "the odd last character is ignored";

    char text[16] = "xxxx";
    unsigned char data[] = {0x00, 0x7F, 0xF0};
    bytesToHex(3, text, data);
    EXPECT_STREQ("007FF0", text);
    bytesToHex(0, text, data);
    EXPECT_STREQ("", text);
    // Refills the text so that the empty result below must come from the negative count and not
    // from the call before.
    strcpy(text, "xxxx");
    bytesToHex(-2, text, data);
    EXPECT_STREQ("", text);

    EXPECT_EQ(0x1C3BA204u, hexToUInt64(8, "1c3Ba204"));
    EXPECT_EQ(0x1Cu, hexToUInt64(2, "1C3BA204"));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, hexToUInt64(16, "FFFFFFFFFFFFFFFF"));
    // The leading 1 is shifted out of the 64-bit result, and the last 16 digits remain.
    EXPECT_EQ(0x23456789ABCDEF01ull, hexToUInt64(17, "123456789ABCDEF01"))
        << "digits beyond 16 places from the end count for nothing";
    // The count exceeds the text, so reading ends at the terminator after two digits.
    EXPECT_EQ(0x12u, hexToUInt64(8, "12"));
}

}  // namespace
