// The text work of the PC/SC card reader, without a reader: the code in a card's
// historical bytes, the identity card's ATR, certificate fields and names, decimal numbers.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dnie_read.h"
#include "fake_pcsc.h"
#include "pcsc_hex.h"
#include "poll_outputs.h"
#include "prox_data.h"
#include "scard_mgr.h"

using namespace pcsc;
using namespace chipsy;

namespace {

// --- the code in the historical bytes ---

struct ProxCase {
    const char* name;
    std::string atrHex;
    const char* digits;  // nullptr: no code
};

// GoogleTest finds this overload through the parameter's type and shows the case's name in
// messages instead of the bytes of the struct.
void PrintTo(const ProxCase& c, std::ostream* os) {
    *os << c.name;
}

class ProxDataTest : public ::testing::TestWithParam<ProxCase> {};

TEST_P(ProxDataTest, DecodesTheLast65BitsOrNothing) {
    const ProxCase& c = GetParam();
    // A refused ATR must leave the buffer alone, which this text shows. A decoded code needs all
    // 16 bytes: 15 digits and the closing zero.
    char out[16] = "untouched";
    EXPECT_EQ(c.digits != nullptr, decodeProxData(c.atrHex.c_str(), out));
    EXPECT_STREQ(c.digits ? c.digits : "untouched", out);
}

// The window leaves out its bits 0, 13, 22, 63 and 64, counted from 0 at the front, which leaves
// 60 bits or 15 hex digits. In the first case the runs of 12, 8 and 40 bits between them give 234,
// AC and E26AF37BC0.
INSTANTIATE_TEST_SUITE_P(
    Atrs, ProxDataTest,
    ::testing::Values(
        // Ten historical bytes: 72 bits after the first one, the window is their last 65.
        ProxCase{"NineDataBytes", "3B0A000123456789ABCDEF01", "234ACE26AF37BC0"},
        // Only the five bits the code leaves out are set, or only they are clear.
        ProxCase{"DroppedBitsSet", "3B0A00010008040000000003", "000000000000000"},
        ProxCase{"DroppedBitsClear", "3B0A00FEFFF7FBFFFFFFFFFC", "FFFFFFFFFFFFFFF"},
        // More data bytes: only the last 65 bits count.
        ProxCase{"LongerAtr", "3B0C00FFFF0123456789ABCDEF01", "234ACE26AF37BC0"},
        ProxCase{"LowerCaseDigits", "3b0a000123456789abcdef01", "234ACE26AF37BC0"},
        ProxCase{"EightDataBytesAreTooFew", "3B09000123456789ABCDEF", nullptr},
        ProxCase{"InterfaceBytes", "3B8A000123456789ABCDEF01", nullptr},
        ProxCase{"NotDirectConvention", "3F0A000123456789ABCDEF01", nullptr},
        ProxCase{"OneByteMore", "3B0A000123456789ABCDEF0102", nullptr},
        ProxCase{"SixtyFourCharacters",
                 "3B1E00" + std::string(58, '0') /* T0 0x1E: 2 T0 + 4 = 64 */, nullptr},
        ProxCase{"Empty", "", nullptr}, ProxCase{"HeadOnly", "3B00", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the identity card's ATR ---

using Atr = std::vector<uint8_t>;

Atr IdentityAtr() {
    return {0x3B, 0x7F, 0x38, 0x00, 0x00, 0x00, 0x6A, 0x44, 0x4E, 0x49,
            0x65, 0x10, 0x02, 0x4C, 0x34, 0x01, 0x13, 0x03, 0x90, 0x00};
}

// The ATR is taken by value, so the caller's copy is unchanged and calls can be nested to alter
// several bytes.
Atr With(Atr atr, size_t at, uint8_t value) {
    atr[at] = value;
    return atr;
}

TEST(IdentityCardAtr, RecognisedByItsFixedBytesOnly) {
    Atr free = IdentityAtr();
    // Bytes 2 and 11 to 17 may hold other values. They are all changed at once here, and the card
    // must still be recognised.
    free[2] = 0x96;
    for (size_t i = 11; i <= 17; ++i) free[i] = static_cast<uint8_t>(0xA0 + i);
    Atr shorter = IdentityAtr();
    shorter.pop_back();
    Atr longer = IdentityAtr();
    longer.push_back(0x00);
    struct Case {
        const char* name;
        Atr atr;
        bool identity;
    } cases[] = {
        {"as issued", IdentityAtr(), true},
        {"other free bytes", free, true},
        {"status bytes 00 90", With(With(IdentityAtr(), 18, 0x00), 19, 0x90), false},
        {"letters jDNIf", With(IdentityAtr(), 10, 0x66), false},
        {"byte 3 set", With(IdentityAtr(), 3, 0x01), false},
        {"byte 5 set", With(IdentityAtr(), 5, 0x01), false},
        {"T0 7E", With(IdentityAtr(), 1, 0x7E), false},
        {"inverse convention", With(IdentityAtr(), 0, 0x3F), false},
        {"19 bytes", shorter, false},
        {"21 bytes", longer, false},
    };
    // Each case has its own fake and manager, so no result carries over from the card before. The
    // answer of IsDNIe comes from the ATR that the poll delivered, hence the poll before the
    // question.
    for (const Case& c : cases) {
        FakePcsc pcsc;
        pcsc.polls = {{SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, c.atr}};
        CSCardmgr mgr(pcsc);
        ASSERT_TRUE(mgr.SCardOpen(""));
        PollOutputs out;
        ASSERT_TRUE(out.Poll(mgr));
        EXPECT_EQ(c.identity, mgr.IsDNIe()) << c.name;
    }
}

TEST(IdentityCardAtr, NothingBeforeTheFirstPoll) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    EXPECT_FALSE(mgr.IsDNIe());
}

// --- certificate fields ---

struct FieldCase {
    const char* name;
    const char* text;
    // The capacity counts the closing zero: "ABC" fits in 4 and is refused at 3.
    size_t cap;
    const char* value;  // nullptr: not found
};

void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class CertFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(CertFieldTest, CopiesTheValueAfterTheMarker) {
    const FieldCase& c = GetParam();
    // The buffer is 8 bytes larger than the capacity passed on, so "kept" fits even when that is
    // 3. It must still be there after a failed search.
    std::vector<char> out(c.cap + 8, 'x');
    strcpy(out.data(), "kept");
    EXPECT_EQ(c.value != nullptr, findCertField(c.text, "55040513", out.data(), c.cap));
    EXPECT_STREQ(c.value ? c.value : "kept", out.data());
}

// The byte after the marker is the length in bytes, two hex digits each: in the first case 03 is
// followed by 41 42 43, which gives "ABC". Lengths of 0x80 and above are not read, so 81 counts as
// not found, and so does a length that runs past the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, CertFieldTest,
    ::testing::Values(FieldCase{"Plain", "30115504051303414243", 20, "ABC"},
                      FieldCase{"FirstOfTwo", "550405130141550405130142", 20, "A"},
                      FieldCase{"EmptyValue", "5504051300", 20, ""},
                      FieldCase{"AtTheVeryEnd", "55040513024142", 20, "AB"},
                      // "0550405130..." holds the marker at an odd place (across two bytes): no
                      // field there, the next one at a byte boundary counts.
                      FieldCase{"OddPlaceOnly", "05504051302414243", 20, nullptr},
                      FieldCase{"OddPlaceThenEven", "055040513055040513024142", 20, "AB"},
                      FieldCase{"LongFormLength", "550405138103414243", 20, nullptr},
                      FieldCase{"LengthPastTheEnd", "55040513054142", 20, nullptr},
                      FieldCase{"NoLengthByte", "3055040513", 20, nullptr},
                      FieldCase{"HalfALengthByte", "30550405130", 20, nullptr},
                      FieldCase{"NoMarker", "300355040613024142", 20, nullptr},
                      FieldCase{"JustFits", "5504051303414243", 4, "ABC"},
                      FieldCase{"OneTooLong", "5504051303414243", 3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertField, AnyMarkerOfTheCertificate) {
    char out[256] = "";
    // The marker includes the byte for the string type, so the same field is found with 0C at the
    // end and not with 13. The length 0B stands for the 11 characters of the name.
    const std::string text =
        "31"
        "1A"
        "3018"
        "0603"
        "550403"
        "0C"
        "0B" +
        std::string("474F4E5A414C45532C2041");  // "GONZALES, A"
    ASSERT_TRUE(findCertField(text.c_str(), "5504030C", out, sizeof out));
    EXPECT_STREQ("GONZALES, A", out);
    EXPECT_FALSE(findCertField(text.c_str(), "55040313", out, sizeof out));
}

// --- names ---

struct NameCase {
    const char* name;
    std::string commonName;
    bool ok;
    std::string fullName;
    std::string surnames;
    std::string firstName;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class SplitNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SplitNameTest, FillsFullNameSurnamesAndFirstName) {
    const NameCase& c = GetParam();
    DNIeData record;
    // The record starts as zeros with only the number filled in. The checks below show that the
    // split writes neither number nor documentNumber, and that a refused name leaves the three
    // name fields empty.
    memset(&record, 0, sizeof record);
    strcpy(record.number, "12345678Z");
    EXPECT_EQ(c.ok, splitDNIeName(c.commonName.c_str(), &record));
    EXPECT_EQ(c.fullName, record.fullName);
    EXPECT_EQ(c.surnames, record.surnames);
    EXPECT_EQ(c.firstName, record.firstName);
    EXPECT_STREQ("12345678Z", record.number);
    EXPECT_STREQ("", record.documentNumber);
}

// The text is cut at the parenthesis and the blank before it is dropped; that is the full name.
// The first comma divides it, and one character after the comma is skipped: "PEREZ, ANA, MARIA
// (X)" gives "PEREZ" and "ANA, MARIA". Without a comma only the full name is filled, and the call
// still succeeds. The limit of 99 characters applies after the cut, so the part in parentheses
// does not count.
INSTANTIATE_TEST_SUITE_P(
    Names, SplitNameTest,
    ::testing::Values(
        NameCase{"AsIssued", "GARCIA LOPEZ, ANA (AUTENTICACION)", true, "GARCIA LOPEZ, ANA",
                 "GARCIA LOPEZ", "ANA"},
        NameCase{"WithoutParenthesis", "GARCIA LOPEZ, ANA", true, "GARCIA LOPEZ, ANA",
                 "GARCIA LOPEZ", "ANA"},
        NameCase{"WithoutComma", "ANA GARCIA (FIRMA)", true, "ANA GARCIA", "", ""},
        NameCase{"ParenthesisFirst", "(AUTENTICACION)", true, "", "", ""},
        NameCase{"TwoCommas", "PEREZ, ANA, MARIA (X)", true, "PEREZ, ANA, MARIA", "PEREZ",
                 "ANA, MARIA"},
        NameCase{"EndsAtTheComma", "GARCIA,", true, "GARCIA,", "GARCIA", ""},
        NameCase{"EndsAtTheCommaBeforeParenthesis", "GARCIA, (X)", true, "GARCIA,", "GARCIA", ""},
        // The character after the comma is taken for the blank, whatever it is.
        NameCase{"NoBlankAfterComma", "GARCIA,ANA", true, "GARCIA,ANA", "GARCIA", "NA"},
        NameCase{"Utf8BytesUnchanged", "MU\xC3\x91OZ, JOS\xC3\x89 (AUTENTICACION)", true,
                 "MU\xC3\x91OZ, JOS\xC3\x89", "MU\xC3\x91OZ", "JOS\xC3\x89"},
        NameCase{"MarkupCharacters", "O'BRIEN & <SON>, ANA (X)", true, "O'BRIEN & <SON>, ANA",
                 "O'BRIEN & <SON>", "ANA"},
        NameCase{"FullNameOf99", std::string(95, 'S') + ", AB (AUTENTICACION)", true,
                 std::string(95, 'S') + ", AB", std::string(95, 'S'), "AB"},
        NameCase{"FullNameOf100", std::string(95, 'S') + ", ABC (AUTENTICACION)", false, "", "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- decimal numbers ---

TEST(HexToDecimal, UnsignedSixtyFourBits) {
    // The value is unsigned, so sixteen f digits give the largest 64-bit number and not -1.
    // Leading zeros vanish, as 0123 is 256 + 35 = 291, and an empty text counts as 0.
    struct Case {
        const char* hex;
        const char* decimal;
    } cases[] = {
        {"0123", "291"},
        {"1C3BA204", "473670148"},
        {"ffffffffffffffff", "18446744073709551615"},
        // Digits beyond sixteen from the end fall out (the value modulo 2^64).
        {"0A0000000000000001", "1"},
        {"", "0"},
        {"89", "137"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.decimal, hexToDecimal(c.hex)) << c.hex;
}

}  // namespace
