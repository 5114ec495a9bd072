// The scanner's field text read into document fields: a table of texts.
#include "output_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace idvista;

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// One row of the table: a text and all that ParseOutputFields must give for it.
struct Case {
    const char* what;
    const char* text;  // nullptr: no field text
    // Compared in order and with repeats: two NAME items give two DNI_FIRSTNAME entries, in the
    // order of the text.
    Items items;
    // Surnames are not among the items; they are joined with one blank, so GARCIA and LOPEZ give
    // "GARCIA LOPEZ".
    std::string surnames;
    // N: document number seen, I: identity type seen, P: other type seen, F: a test failed.
    std::string flags;
    // The last failing test that has a code wins: TEST_UV_FIBRES and then TEST_IR_INK give 8. A
    // field test that names a field without a code, such as NATIONALITY, sets F but leaves the
    // code as it was, so F may go with 0.
    int code;
};

// The rows pin down the format. Items are parted by '#', key and value by the first ':' alone, and
// white space around both is dropped, so "  DOC_NUMBER :  A:B:C \t" gives DOC_NUMBER with "A:B:C".
// Keys and the words IDENTITY and FAIL count in capitals only. Simple tests fail on exactly FAIL,
// while the two field tests, TEST_MRZ_FIELDS_INTEGRITY and TEST_CORRESPONDENCE_VISIBLE_MRZ, need
// FAIL followed by a field name.
const Case kCases[] = {
    {"no text", nullptr, {}, "", "", 0},
    {"empty text", "", {}, "", "", 0},
    {"only separators", "###", {}, "", "", 0},
    {"a whole card",
     "TYPE:IDENTITY#ID_NUMBER:1234#NAME:ANA#SURNAME:UNO#DOC_NUMBER:D1#SEX:F#NATIONALITY:ESP#"
     "BIRTHDATE:01/02/1990#EXPIRY:03/04/2030",
     {{"DNI_NUMBER", "1234"},
      {"DNI_FIRSTNAME", "ANA"},
      {"DOC_NUMBER", "D1"},
      {"SEX", "F"},
      {"NATIONALITY", "ESP"},
      {"BIRTHDATE", "01/02/1990"},
      {"EXPIRY", "03/04/2030"}},
     "UNO",
     "NI",
     0},
    {"blank items, blanks around key and value, colons in the value",
     "#  DOC_NUMBER :  A:B:C \t# \r\n#EXPIRY:\v31:12\f#",
     {{"DOC_NUMBER", "A:B:C"}, {"EXPIRY", "31:12"}},
     "",
     "N",
     0},
    {"items without a colon and unknown keys are skipped",
     "DOC_NUMBER#NAME ANA#FOO:1#doc_number:X#DOC_NUMBER:7",
     {{"DOC_NUMBER", "7"}},
     "",
     "N",
     0},
    {"empty document number still succeeds", "DOC_NUMBER:", {{"DOC_NUMBER", ""}}, "", "N", 0},
    {"two surnames, two names, a repeated key",
     "SURNAME:GARCIA#NAME:ANA#SURNAME:LOPEZ#NAME:EVA#SEX:F#SEX:X",
     {{"DNI_FIRSTNAME", "ANA"}, {"DNI_FIRSTNAME", "EVA"}, {"SEX", "F"}, {"SEX", "X"}},
     "GARCIA LOPEZ",
     "",
     0},
    {"a first empty surname leaves no blank", "SURNAME:#SURNAME:B", {}, "B", "", 0},
    {"passport type", "TYPE:PASSPORT", {}, "", "P", 0},
    {"both types; identity in lower case counts as another",
     "TYPE:identity#TYPE:IDENTITY",
     {},
     "",
     "IP",
     0},
    {"last failing simple test names the code",
     "TEST_UV_FIBRES:FAIL#TEST_UV_PATTERNS:OK#TEST_IR_INK:FAIL",
     {},
     "",
     "F",
     8},
    {"each simple test's code", "TEST_UV_PATTERNS:FAIL", {}, "", "F", 6},
    {"paper reflectance", "TEST_UV_PAPER_REFLECTANCE:FAIL", {}, "", "F", 7},
    {"expiry date", "TEST_EXPIRY_DATE:FAIL", {}, "", "F", 3},
    {"global integrity", "TEST_MRZ_GLOBAL_INTEGRITY: FAIL ", {}, "", "F", 9},
    {"fail in lower case passes", "TEST_UV_FIBRES:fail#TEST_IR_INK:FAILED", {}, "", "", 0},
    {"field test naming the document number",
     "TEST_MRZ_FIELDS_INTEGRITY:FAIL DOC_NUMBER",
     {},
     "",
     "F",
     1},
    {"field test naming the identity number",
     "TEST_CORRESPONDENCE_VISIBLE_MRZ:FAIL   ID_NUMBER",
     {},
     "",
     "F",
     4},
    {"field test naming the birth date",
     "TEST_CORRESPONDENCE_VISIBLE_MRZ:FAIL BIRTHDATE",
     {},
     "",
     "F",
     2},
    {"field test naming the expiry", "TEST_MRZ_FIELDS_INTEGRITY:FAIL EXPIRY", {}, "", "F", 3},
    {"field test naming another field fails without a code",
     "TEST_MRZ_FIELDS_INTEGRITY:FAIL NATIONALITY",
     {},
     "",
     "F",
     0},
    {"a field test's other field keeps an earlier code",
     "TEST_IR_INK:FAIL#TEST_MRZ_FIELDS_INTEGRITY:FAIL NATIONALITY",
     {},
     "",
     "F",
     8},
    {"field test with FAIL alone or another word changes nothing",
     "TEST_MRZ_FIELDS_INTEGRITY:FAIL#TEST_CORRESPONDENCE_VISIBLE_MRZ:OK DOC_NUMBER",
     {},
     "",
     "",
     0},
    {"a simple test key with a field value is not a failure",
     "TEST_UV_FIBRES:FAIL DOC_NUMBER",
     {},
     "",
     "",
     0},
};

TEST(OutputFields, TableOfTexts) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // The null pointer of the first row goes in as it is and must give the same as an empty
        // text.
        const DocumentFields f = ParseOutputFields(c.text);
        EXPECT_EQ(f.items, c.items);
        EXPECT_EQ(f.surnames, c.surnames);
        // Builds the letters in the fixed order N, I, P, F, so a row has to write them in that
        // order: "NI" matches, "IN" would not.
        std::string flags = std::string(f.docNumberSeen ? "N" : "") + (f.identitySeen ? "I" : "") +
                            (f.otherTypeSeen ? "P" : "") + (f.notValidated ? "F" : "");
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(f.errorCode, c.code);
    }
}

// Item parameters stop at 32, but every item is still read: its test, its surname and
// the document number it carries count.
TEST(OutputFields, ItemParametersStopAtThirtyTwo) {
    std::string text;
    // N0 to N39, eight more than the limit, so the limit is reached before the items added below.
    for (int i = 0; i < 40; ++i) text += "NAME:N" + std::to_string(i) + "#";
    // These three come after the limit, so they can show only in the flag, the surnames and the
    // code, not in the list.
    text += "DOC_NUMBER:LAST#SURNAME:S#TEST_IR_INK:FAIL";
    const DocumentFields f = ParseOutputFields(text.c_str());
    // Fatal, because front() and back() must not be called on an empty list.
    ASSERT_EQ(f.items.size(), kMaxItemParameters);
    EXPECT_EQ(f.items.front(), std::make_pair(std::string("DNI_FIRSTNAME"), std::string("N0")));
    // N31 as the last entry shows that the first 32 are kept and later ones dropped, not the other
    // way round.
    EXPECT_EQ(f.items.back(), std::make_pair(std::string("DNI_FIRSTNAME"), std::string("N31")));
    EXPECT_TRUE(f.docNumberSeen);
    EXPECT_EQ(f.surnames, "S");
    // The code of TEST_IR_INK, the very last item of the text.
    EXPECT_EQ(f.errorCode, 8);
}

}  // namespace
