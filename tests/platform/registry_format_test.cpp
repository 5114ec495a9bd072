// The registry file's text form: what parses to what, and where a bad file is faulted.
#include "platform/registry_format.h"

#include <gtest/gtest.h>

using reg::Type;
using reg::format::Hive;
using reg::format::Parse;
using reg::format::ParseError;

namespace {

const std::string kHead = "Windows Registry Editor Version 5.00\n\n";

// One text and the single value looked up in its parse result. Only the field matching the type is
// compared: dword for numbers, sz for text and for other types, whose data stays in its written
// form.
struct ValueCase {
    const char* label;
    std::string text;
    std::string key;  // lower-case full path
    std::string valueName;
    Type type;
    std::string sz;
    uint32_t dword;
};

class ParseValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseValue, GivesTheValue) {
    const ValueCase& c = GetParam();
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(c.text, &hive, &error)) << "line " << error.line << ": " << error.reason;
    // Keys are stored under their lower-case full path, so the lookup needs that form whatever
    // spelling the file uses.
    auto it = hive.find(c.key);
    ASSERT_NE(it, hive.end());
    const reg::Value* found = nullptr;
    // Value names are compared exactly here. The case with "x" and then "X" therefore also proves
    // that the first spelling is kept while the second text, "2", replaces the first.
    for (const reg::Value& v : it->second.values)
        if (v.name == c.valueName) found = &v;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->type, c.type);
    if (c.type == Type::Dword)
        EXPECT_EQ(found->dword, c.dword);
    else
        EXPECT_EQ(found->text, c.sz);
}

// In quoted text a backslash escapes a backslash or a quote, and before another character, as in
// C:\dir, it stays as it is. A bare @ stands for the value with the empty name, while a quoted one
// is an ordinary name. For hex data, the backslash at the line end and the indent of the next line
// vanish, so "41,00," and "42,00" join into one list. Fewer than eight digits are accepted for a
// dword: FFFF gives 65535.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseValue,
    ::testing::Values(
        ValueCase{"escapes", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"p\"=\"C:\\\\dir \\\"x\\\"\"\n",
                  "hkey_local_machine\\a", "p", Type::Sz, "C:\\dir \"x\"", 0},
        ValueCase{"lone backslash stands for itself",
                  kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"p\"=\"C:\\dir\"\n", "hkey_local_machine\\a",
                  "p", Type::Sz, "C:\\dir", 0},
        ValueCase{"dword", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"Port\"=dword:00001fa4\n",
                  "hkey_local_machine\\a", "Port", Type::Dword, "", 8100},
        ValueCase{"dword upper case, short",
                  kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"Port\"=DWORD:FFFF\n", "hkey_local_machine\\a",
                  "Port", Type::Dword, "", 0xFFFF},
        ValueCase{"default value", kHead + "[HKEY_LOCAL_MACHINE\\A]\n@=\"libfolium.so\"\n",
                  "hkey_local_machine\\a", "", Type::Sz, "libfolium.so", 0},
        ValueCase{"quoted @ is a name", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"@\"=\"x\"\n",
                  "hkey_local_machine\\a", "@", Type::Sz, "x", 0},
        ValueCase{"key case kept, found by lower case",
                  kHead + "[HKEY_LOCAL_MACHINE\\SoftWare\\Velt]\n\"logFile\"=\"/l\"\n",
                  "hkey_local_machine\\software\\velt", "logFile", Type::Sz, "/l", 0},
        ValueCase{"comments, blank lines, CRLF",
                  "Windows Registry Editor Version 5.00\r\n\r\n; note\r\n[HKEY_LOCAL_MACHINE\\A]"
                  "\r\n  ; indented note\r\n\"x\"=\"1\"\r\n\r\n",
                  "hkey_local_machine\\a", "x", Type::Sz, "1", 0},
        ValueCase{"byte order mark and REGEDIT4",
                  "\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n",
                  "hkey_local_machine\\a", "x", Type::Sz, "1", 0},
        ValueCase{"Latin-1 bytes kept",
                  kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"configuraci\xF3n\"\n",
                  "hkey_local_machine\\a", "x", Type::Sz, "configuraci\xF3n", 0},
        ValueCase{"other types kept as written, over several lines",
                  kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"e\"=hex(2):41,00,\\\n  42,00\n",
                  "hkey_local_machine\\a", "e", Type::Other, "hex(2):41,00,42,00", 0},
        ValueCase{"last of two values of one name wins, first spelling kept",
                  kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n\"X\"=\"2\"\n",
                  "hkey_local_machine\\a", "x", Type::Sz, "2", 0}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::to_string(info.index); });

// A text that must be refused, and the line, counted from 1, where the fault has to be reported.
struct BadCase {
    const char* label;
    std::string text;
    int line;
};

class ParseFault : public ::testing::TestWithParam<BadCase> {};

TEST_P(ParseFault, NamesTheLine) {
    Hive hive;
    ParseError error;
    EXPECT_FALSE(Parse(GetParam().text, &hive, &error)) << GetParam().label;
    EXPECT_EQ(error.line, GetParam().line) << GetParam().label << ": " << error.reason;
    // The wording of the reason is left open; it only has to be there.
    EXPECT_FALSE(error.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFault,
    ::testing::Values(
        BadCase{"no header", "[HKEY_LOCAL_MACHINE\\A]\n", 1},
        BadCase{"value before any key", kHead + "\"x\"=\"1\"\n", 3},
        BadCase{"unknown type", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=text\n", 4},
        BadCase{"unterminated text", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\n\"x\"=\"abc\n", 5},
        BadCase{"bad dword", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:12g4\n", 4},
        BadCase{"dword of nine digits", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=dword:123456789\n",
                4},
        BadCase{"bad hex byte", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=hex:0z\n", 4},
        BadCase{"unknown root", kHead + "[HKEY_NOWHERE\\A]\n", 3},
        BadCase{"missing bracket", kHead + "[HKEY_LOCAL_MACHINE\\A\n", 3},
        BadCase{"empty key name", kHead + "[HKEY_LOCAL_MACHINE\\\\A]\n", 3},
        BadCase{"junk", kHead + "[HKEY_LOCAL_MACHINE\\A]\nPort=8100\n", 4},
        BadCase{"name without '='", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\" \"1\"\n", 4},
        BadCase{"text after the quote", kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\" 2\n", 4},
        BadCase{"value in a deleted key", kHead + "[-HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n", 4}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::to_string(info.index); });

// Listing a deep key makes its parents exist for lookups, but Format writes only keys that the
// file itself listed. Otherwise each load and save would add lines to the user's file.
TEST(RegistryFormat, ImpliedParentsExistButAreNotWrittenBack) {
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n", &hive, &error));
    EXPECT_EQ(hive.count("hkey_local_machine\\software"), 1u);
    EXPECT_EQ(hive.count("hkey_local_machine\\software\\velt"), 1u);
    EXPECT_EQ(reg::format::Format(hive),
              kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n\n");
}

// Deleting B also takes its subkey C. Naming A a second time reopens it and does not start it
// afresh, so y from the first section is still there after x is removed.
TEST(RegistryFormat, DeletionLinesRemoveKeysAndValues) {
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(kHead + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n\"y\"=\"2\"\n"
                              "[HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n"
                              "[-HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=-\n",
                      &hive, &error));
    EXPECT_EQ(hive.count("hkey_local_machine\\a\\b"), 0u);
    EXPECT_EQ(hive.count("hkey_local_machine\\a\\b\\c"), 0u);
    // The index operator would insert an empty key if A were missing; the size check then fails
    // and stops the test before element 0 is read.
    ASSERT_EQ(hive["hkey_local_machine\\a"].values.size(), 1u);
    EXPECT_EQ(hive["hkey_local_machine\\a"].values[0].name, "y");
}

TEST(RegistryFormat, ParentsOfDeletedKeysGoWithThem) {
    // The parents that a deleted key implied are gone, as they are when the file is read
    // again; a listed parent stays.
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(kHead + "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n[HKEY_LOCAL_MACHINE\\L]\n"
                              "[HKEY_LOCAL_MACHINE\\L\\M]\n[-HKEY_LOCAL_MACHINE\\A\\B]\n"
                              "[-HKEY_LOCAL_MACHINE\\L\\M]\n",
                      &hive, &error));
    // Nothing listed A; it existed only because of A\B\C, so it goes once that branch is deleted.
    EXPECT_EQ(hive.count("hkey_local_machine\\a"), 0u);
    EXPECT_EQ(hive.count("hkey_local_machine\\l"), 1u);
    // The root is implied as well, but L still lies below it, so it stays.
    EXPECT_EQ(hive.count("hkey_local_machine"), 1u);
    EXPECT_EQ(reg::format::Format(hive), kHead + "[HKEY_LOCAL_MACHINE\\L]\n\n");
}

// The text is already in the form Format produces: a blank line after each key, dwords as eight
// lower-case digits, backslashes and quotes escaped. Only then can the output equal the input byte
// for byte. It also covers comments before a key, between values and after the last key, which
// must return to their places.
TEST(RegistryFormat, WritesWhatItReadsBack) {
    const std::string text = kHead +
                             "; Server settings\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n"
                             "; default 8100\n"
                             "\"Port\"=dword:00001fa4\n"
                             "\"IPServer\"=\"\"\n"
                             "\n"
                             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\Folium1]\n"
                             "@=\"libfolium.so\"\n"
                             "\"path\"=\"C:\\\\docs \\\"in\\\"\"\n"
                             "\"bin\"=hex:01,02\n"
                             "\n"
                             "; end\n";
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(text, &hive, &error)) << error.reason;
    EXPECT_EQ(reg::format::Format(hive), text);
}

// However many carriage returns precede a newline, all of them go in a single pass, so a second
// load and save finds nothing left to change.
TEST(RegistryFormat, StrayCarriageReturnsAtLineEndsAreNotKept) {
    // An edited file may end lines in several carriage returns; each time the file was
    // written back one of them used to be dropped, so the file never settled.
    const std::string text =
        kHead + "; note \r\r\r\n[HKEY_LOCAL_MACHINE\\A]\r\r\n\"x\"=\"1\"\r\r\n";
    Hive hive;
    ParseError error;
    ASSERT_TRUE(Parse(text, &hive, &error)) << error.reason;
    // The space after "note" goes along with the carriage returns, and the blank line at the end
    // is the one Format puts after each key.
    EXPECT_EQ(reg::format::Format(hive),
              kHead + "; note\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n\n");
}

}  // namespace
