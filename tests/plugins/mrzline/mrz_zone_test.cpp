// The zone parser on its own: printed zones (the ICAO specimens written out, the rest made
// by the simulator's zone builder) into document records.
#include "mrz_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mrz_document.h"
#include "mrz_output.h"

using namespace mrzline;

namespace {

using mrz_sim::Document;
using mrz_sim::Layout;

const std::vector<std::string> kSpecimenTD1 = {
    "I<UTOD231458907<<<<<<<<<<<<<<<",
    "7408122F1204159UTO<<<<<<<<<<<6",
    "ERIKSSON<<ANNA<MARIA<<<<<<<<<<",
};
const std::vector<std::string> kSpecimenTD3 = {
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10",
};

std::string Joined(const std::vector<std::string>& lines, const std::string& end = "\r") {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

// A record of the default framing around the lines.
DocumentInfo Parse(const std::vector<std::string>& lines, const std::string& end = "\r") {
    auto info = ParseRecord("\x1C\x02" + Joined(lines, end) + "\x03\x1D", Framing());
    EXPECT_TRUE(info.has_value());
    return info.value_or(DocumentInfo());
}

DocumentInfo ParseDocument(const Document& document) {
    return Parse(mrz_sim::ZoneLines(document));
}

TEST(MrzZone, IcaoSpecimensAreWhatTheBuilderPrints) {
    EXPECT_EQ(mrz_sim::ZoneLines(mrz_sim::SpecimenTD1()), kSpecimenTD1);
    EXPECT_EQ(mrz_sim::ZoneLines(mrz_sim::SpecimenTD3()), kSpecimenTD3);
    EXPECT_EQ(mrz_sim::ZoneLines(mrz_sim::SpecimenLongNumber())[0],
              "I<UTOD23145890<7349<<<<<<<<<<<");
}

TEST(MrzZone, SpecimensGiveTheirFields) {
    struct Case {
        const char* what;
        DocumentInfo info;
        const char *code, *dni, *number, *optional;
    } cases[] = {
        // A card of a state without the Spanish layout: its number is the personal number.
        {"TD1", Parse(kSpecimenTD1), "I<UTO", "D23145890", "", "           "},
        {"TD3", Parse(kSpecimenTD3), "P<UTO", "L898902C3", "L898902C3", "ZE184226B     "},
        {"TD1 long number", ParseDocument(mrz_sim::SpecimenLongNumber()), "I<UTO", "D23145890734",
         "", "           "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DocumentInfo& i = c.info;
        EXPECT_TRUE(i.parsed);
        EXPECT_FALSE(i.failed);
        EXPECT_EQ(i.firstFailedCheck, 0);
        EXPECT_EQ(i.documentCode, c.code);
        EXPECT_EQ(i.dniNumber, c.dni);
        EXPECT_EQ(i.documentNumber, c.number);
        EXPECT_EQ(i.nationality, "UTO");
        EXPECT_EQ(i.birthDate, "740812");
        EXPECT_EQ(i.expiryDate, "120415");
        EXPECT_EQ(i.sex, "F");
        EXPECT_EQ(i.surnames, "ERIKSSON");
        EXPECT_EQ(i.givenNames, "ANNA MARIA");
        EXPECT_EQ(i.optionalData, c.optional);
        EXPECT_TRUE(i.rawBytes.empty());
    }
}

TEST(MrzZone, NationalLayouts) {
    // The Spanish line 1 of the example: document ABC123456 (check 0), personal 12345678Z.
    DocumentInfo spanish =
        Parse({"IDESPABC123456012345678Z<<<<<<", "8503172M3001019ESP<<<<<<<<<<<9",
               "GARRIDO<MONTERO<<LUIS<ALBERTO<"});
    EXPECT_FALSE(spanish.failed) << spanish.firstFailedCheck;
    EXPECT_EQ(spanish.documentNumber, "ABC123456");
    EXPECT_EQ(spanish.dniNumber, "12345678Z");
    EXPECT_EQ(spanish.surnames, "GARRIDO MONTERO");
    EXPECT_EQ(spanish.givenNames, "LUIS ALBERTO");
    EXPECT_EQ(mrz_sim::ZoneLines(mrz_sim::SpanishCard())[0], "IDESPABC123456012345678Z<<<<<<");

    // Chilean: the personal number from line 2 (its check after a filler), the card's own
    // number as the document number.
    DocumentInfo chilean = ParseDocument(mrz_sim::ChileanCard());
    EXPECT_FALSE(chilean.failed) << chilean.firstFailedCheck;
    EXPECT_EQ(chilean.dniNumber, "12345678K");
    EXPECT_EQ(chilean.documentNumber, "A01234567");
    EXPECT_EQ(chilean.nationality, "CHL");

    // Chilean personal numbers: fillers between characters are skipped, a filler before a
    // character ends the number with it, a filler at position 28 takes position 29.
    struct Case {
        const char* optional;  // line 2, positions 19 to 29
        const char* dni;
    } numbers[] = {
        {"1234<<5<6<<", "12345"},
        {"123456789<K", "123456789K"},
        {"<<<<<<<<<<<", "A01234567"},  // none: the card number stays the personal number
    };
    for (const Case& c : numbers) {
        Document d = mrz_sim::ChileanCard();
        d.personalNumber.clear();
        d.optional2 = c.optional;
        DocumentInfo i = ParseDocument(d);
        EXPECT_EQ(i.dniNumber, c.dni) << c.optional;
        EXPECT_EQ(i.documentNumber, std::string(c.dni) == "A01234567" ? "" : "A01234567");
        EXPECT_FALSE(i.failed);
    }
    // "ID" cards of Chile have no such number.
    Document id = mrz_sim::ChileanCard();
    id.type = "ID";
    EXPECT_EQ(ParseDocument(id).dniNumber, "A01234567");
}

TEST(MrzZone, LineEndsAndLineCounts) {
    const std::vector<std::string> td1 = kSpecimenTD1;
    struct Case {
        const char* what;
        std::string text;
        bool parsed;
    } cases[] = {
        {"CR", Joined(td1, "\r"), true},
        {"DLE", Joined(td1, "\x10"), true},
        {"DLE CR", Joined(td1, "\x10\r"), true},
        {"none after the last line", td1[0] + "\r" + td1[1] + "\r" + td1[2], true},
        {"text after the third line", Joined(td1) + "XYZ\r", true},
        {"CR LF", Joined(td1, "\r\n"), false},
        {"LF", Joined(td1, "\n"), false},
        {"two lines", td1[0] + "\r" + td1[1] + "\r", false},
        {"a line of 29", td1[0] + "\r" + td1[1].substr(1) + "\r" + td1[2] + "\r", false},
        {"a last line of 31", td1[0] + "\r" + td1[1] + "\r" + td1[2] + "<", false},
        {"TD3", Joined(kSpecimenTD3, "\x10\r"), true},
        {"TD3 CR LF", Joined(kSpecimenTD3, "\r\n"), false},
        {"TD3 one line", kSpecimenTD3[0] + "\r", false},
        {"TD3 line of 43", kSpecimenTD3[0] + "\r" + kSpecimenTD3[1].substr(1), false},
        {"other first letter", "X" + Joined(td1).substr(1), false},
        {"lower case", "i" + Joined(td1).substr(1), false},
    };
    for (const Case& c : cases) {
        auto info = ParseRecord(c.text, Framing());
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->parsed, c.parsed) << c.what;
        if (!c.parsed) {
            EXPECT_EQ(info->rawBytes, c.text) << c.what;
            EXPECT_EQ(info->rawText, c.text) << c.what;
        }
    }
}

TEST(MrzZone, FailedChecks) {
    struct Case {
        Document document;
        unsigned spoil;
        int first;
    } cases[] = {
        {mrz_sim::SpecimenTD1(), 1u << 1, 1},
        {mrz_sim::SpecimenTD1(), 1u << 2, 2},
        {mrz_sim::SpecimenTD1(), 1u << 3, 3},
        {mrz_sim::SpecimenTD1(), 1u << 4, 4},
        {mrz_sim::SpecimenTD1(), (1u << 2) | (1u << 3), 2},
        {mrz_sim::SpecimenTD1(), (1u << 4) | (1u << 3), 3},
        {mrz_sim::SpecimenLongNumber(), 1u << 1, 1},
        {mrz_sim::SpanishCard(), 1u << 1, 1},
        {mrz_sim::ChileanCard(), 1u << 4, 4},
        {mrz_sim::SpecimenTD3(), 1u << 1, 1},
        {mrz_sim::SpecimenTD3(), 1u << 2, 2},
        {mrz_sim::SpecimenTD3(), 1u << 3, 3},
        {mrz_sim::SpecimenTD3(), 1u << 4, 4},
        {mrz_sim::SpecimenTD3(), (1u << 2) | (1u << 3), 2},
    };
    for (Case& c : cases) {
        c.document.spoil = c.spoil;
        DocumentInfo i = ParseDocument(c.document);
        EXPECT_TRUE(i.parsed);
        EXPECT_TRUE(i.failed) << c.spoil;
        EXPECT_EQ(i.firstFailedCheck, c.first) << mrz_sim::ZoneLines(c.document)[0];
        // The fields are all there all the same.
        EXPECT_EQ(i.birthDate, c.document.birth);
        EXPECT_FALSE(i.surnames.empty());
    }
}

TEST(MrzZone, CheckDigits) {
    EXPECT_TRUE(mrzCheckDigit("D23145890", '7'));
    EXPECT_FALSE(mrzCheckDigit("D23145890", '8'));
    EXPECT_TRUE(mrzCheckDigit("", '0'));
    // "<" (and anything else than a digit) as the check never passes, whatever the sum.
    EXPECT_FALSE(mrzCheckDigit("", '<'));
    EXPECT_FALSE(mrzCheckDigit("<<<<<<", '<'));
    // Lower case counts -1: 7 * -1 = -7, whose remainder is -7, which no digit matches.
    EXPECT_FALSE(mrzCheckDigit("a", '3'));
    EXPECT_FALSE(mrzCheckDigit("a", '7'));

    std::vector<std::string> lines = kSpecimenTD1;
    lines[1][6] = '<';  // the birth date's check digit
    DocumentInfo i = Parse(lines);
    EXPECT_TRUE(i.failed);
    EXPECT_EQ(i.firstFailedCheck, 2);
}

TEST(MrzZone, ChecksRunOverTheFieldAsPrinted) {
    // A filler inside a number counts 0 in its place; dropping it first would move the
    // weights of the characters after it.
    ASSERT_NE(mrz_sim::CheckDigit("AB<123456"), mrz_sim::CheckDigit("AB123456"));
    Document td3 = mrz_sim::SpecimenTD3();
    td3.number = "AB<123456";
    DocumentInfo passport = ParseDocument(td3);
    EXPECT_FALSE(passport.failed) << passport.firstFailedCheck;
    EXPECT_EQ(passport.documentNumber, "AB123456");
    EXPECT_EQ(passport.dniNumber, "AB123456");

    Document td1 = mrz_sim::SpecimenTD1();
    td1.number = "X<1234567";
    DocumentInfo card = ParseDocument(td1);
    EXPECT_FALSE(card.failed) << card.firstFailedCheck;
    EXPECT_EQ(card.dniNumber, "X1234567");
}

TEST(MrzZone, LongDocumentNumbers) {
    // Optional data after the filler that ends the number's rest stays out of the number.
    Document d = mrz_sim::SpecimenLongNumber();
    d.optional1 = "XYZ";
    ASSERT_EQ(mrz_sim::ZoneLines(d)[0], "I<UTOD23145890<7349<XYZ<<<<<<<");
    DocumentInfo i = ParseDocument(d);
    EXPECT_FALSE(i.failed) << i.firstFailedCheck;
    EXPECT_EQ(i.dniNumber, "D23145890734");

    // A number over 15 characters is kept whole as the personal number.
    d = mrz_sim::SpecimenLongNumber();
    d.number = "D231458907340123";
    i = ParseDocument(d);
    EXPECT_FALSE(i.failed) << i.firstFailedCheck;
    EXPECT_EQ(i.dniNumber, "D231458907340123");
    EXPECT_EQ(i.documentNumber, "");

    // A wrong check of a long number is check 1.
    d.spoil = 1u << 1;
    EXPECT_EQ(ParseDocument(d).firstFailedCheck, 1);

    // No rest at all: no document.
    std::vector<std::string> lines = kSpecimenTD1;
    lines[0] = "I<UTOD23145890<<<<<<<<<<<<<<<<";
    EXPECT_FALSE(ParseRecord(Joined(lines), Framing())->parsed);
}

TEST(MrzZone, CompositeCheckOfTD1AlsoInItsShortForm) {
    // Line 2's optional data with characters at 27 to 29 and a composite digit computed
    // without them.
    Document d = mrz_sim::SpecimenTD1();
    d.optional2 = "ABCDEFGHIJK";
    std::vector<std::string> lines = mrz_sim::ZoneLines(d);
    const std::string head = lines[0].substr(5, 25) + lines[1].substr(0, 7) + lines[1].substr(8, 7);
    const char full = mrz_sim::CheckDigit(head + lines[1].substr(18, 11));
    const char shortForm = mrz_sim::CheckDigit(head + lines[1].substr(18, 8));
    ASSERT_NE(full, shortForm);
    lines[1][29] = shortForm;
    DocumentInfo i = Parse(lines);
    EXPECT_FALSE(i.failed) << i.firstFailedCheck;
    EXPECT_EQ(i.optionalData, "ABCDEFGHIJK");
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (digit == full || digit == shortForm) continue;
        lines[1][29] = digit;
        EXPECT_EQ(Parse(lines).firstFailedCheck, 4) << digit;
    }
}

TEST(MrzZone, NamesAndSex) {
    struct Case {
        const char* line3;
        const char* surnames;
        const char* given;
    } cases[] = {
        {"ERIKSSON<<ANNA<MARIA<<<<<<<<<<", "ERIKSSON", "ANNA MARIA"},
        {"GARCIA<DE<LA<TORRE<<JUAN<<<<<<", "GARCIA DE LA TORRE", "JUAN"},
        {"SURNAMEONLY", "SURNAMEONLY", " "},
        {"NOFILLERSATALLINTHISLINEXXXXXX", "NOFILLERSATALLINTHISLINEXXXXXX", ""},
        {"ONE<FILLER<ONLY<IN<BETWEEN<XYZ", "ONE FILLER ONLY IN BETWEEN XYZ", ""},
        {"A<<B<<C", "A", "B  C"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = kSpecimenTD1;
        lines[2] = c.line3;
        lines[2].resize(30, '<');
        DocumentInfo i = Parse(lines);
        EXPECT_EQ(i.surnames, c.surnames) << c.line3;
        EXPECT_EQ(i.givenNames, c.given) << c.line3;
    }
    Document unknown = mrz_sim::SpecimenTD3();
    unknown.sex = '<';
    EXPECT_EQ(ParseDocument(unknown).sex, "?");
    unknown.sex = 'X';
    EXPECT_EQ(ParseDocument(unknown).sex, "X");
}

TEST(MrzZone, FramingOfARecord) {
    const std::string zone = Joined(kSpecimenTD1);
    Framing none;
    none.start.clear();
    none.end.clear();
    struct Case {
        const char* what;
        std::string record;
        Framing framing;
        bool parsed;
    } cases[] = {
        {"framed", "\x1C\x02" + zone + "\x03\x1D", Framing(), true},
        {"bare lines", zone, Framing(), true},
        {"no framing configured", zone, none, true},
        {"start only", "\x1C\x02" + zone, Framing(), false},
        // The end bytes come after the third line's end, where nothing counts.
        {"end only", zone + "\x03\x1D", Framing(), true},
        {"other bytes", "\x02" + zone + "\x03", Framing(), false},
    };
    for (const Case& c : cases) {
        auto info = ParseRecord(c.record, c.framing);
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(info->parsed, c.parsed) << c.what;
    }
    // No more bytes than the framing: nothing at all.
    EXPECT_FALSE(ParseRecord("ABCD", Framing()));
    EXPECT_FALSE(ParseRecord("\x1C\x02\x03\x1D", Framing()));
    EXPECT_FALSE(ParseRecord("", none));
    EXPECT_TRUE(ParseRecord("ABCDE", Framing()));
    EXPECT_TRUE(ParseRecord("A", none));
}

TEST(MrzZone, ZeroBytes) {
    // The zone ends at its first 0 byte; the raw text too, but the raw bytes are all there.
    std::string record = "\x1C\x02" + Joined(kSpecimenTD1) + std::string(1, '\0') + "JUNK\x03\x1D";
    EXPECT_TRUE(ParseRecord(record, Framing())->parsed);
    auto parsed = ParseRecord(Joined(kSpecimenTD1) + std::string(1, '\0') + "JUNK", Framing());
    EXPECT_TRUE(parsed->parsed);

    const std::string raw = std::string("AB\0CD", 5);
    auto info = ParseRecord(raw, Framing());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->parsed);
    EXPECT_EQ(info->rawBytes, raw);
    EXPECT_EQ(info->rawText, "AB");
    auto zeroFirst = ParseRecord(std::string("\0I<UTO", 6), Framing());
    EXPECT_EQ(zeroFirst->rawText, "");
}

TEST(MrzZone, ByteLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"28,2", true, {28, 2}},
        {" 3 , 29 ", true, {3, 29}},
        {"\t0,255", true, {0, 255}},
        {"007", true, {7}},
        {"", true, {}},
        {"   ", true, {}},
        {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18",
         true,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"256", false, {9}},
        {"-1", false, {9}},
        {"+1", false, {9}},
        {"0x1C", false, {9}},
        {"1,,2", false, {9}},
        {"1,", false, {9}},
        {",1", false, {9}},
        {"1 2", false, {9}},
        {"1,2,x", false, {9}},
        {"99999999999999999999", false, {9}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out = {9};
        EXPECT_EQ(ParseByteList(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
}

}  // namespace
