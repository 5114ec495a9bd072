// Reading request values: text and binary parameters, absent names, integers.
#include "param_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "driver_skeleton.h"

namespace {

// A list with one parameter made of exactly these bytes (binary: no NUL is added).
struct OneParam {
    OneParam(const char* name, const std::string& bytes, int type) {
        // The length is passed explicitly, so a NUL inside the bytes stays part of the value:
        // "AB\0CD" goes in as 5 bytes, not 2.
        PARAMETER p(name, bytes.data(), static_cast<int>(bytes.size()));
        p.type = type;
        list.Add(&p);
    }
    VECTOR_PARAMETERS list;
};

struct TextCase {
    const char* name;
    std::string bytes;
    int type;  // 0 text (bytes include the NUL), 1 raw bytes, 2 hex text
    // Counts the terminator too: with 4, "abcdefgh" comes out as "abc". No row may exceed the
    // test's 64-byte buffer.
    size_t cap;
    std::string expected;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ParamTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParamTextTable, CopiesWithinLengthAndCapacity) {
    const TextCase& c = GetParam();
    OneParam p("Value", c.bytes, c.type);
    char out[64];
    // The filler exposes a missing terminator: "ABC" copied without one would read back with '#'
    // after it.
    memset(out, '#', sizeof out);
    ASSERT_LE(c.cap, sizeof out);
    // True means that the name was found, even when the text is cut or empty.
    EXPECT_TRUE(ParamText(p.list, "Value", out, c.cap));
    EXPECT_EQ(std::string(out), c.expected);
}

// The explicit counts keep NULs that a plain literal would lose: std::string("hello", 6) is five
// letters and the terminator. Row names become test name suffixes, so they must be unique and free
// of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamTextTable,
    ::testing::Values(TextCase{"Text", std::string("hello", 6), 0, 64, "hello"},
                      TextCase{"BinaryWithoutNul", "ABC", 1, 64, "ABC"},
                      TextCase{"BinaryStopsAtNul", std::string("AB\0CD", 5), 1, 64, "AB"},
                      TextCase{"EncodedKeptAsItIs", "4142", 2, 64, "4142"},
                      TextCase{"CutToCapacity", std::string("abcdefgh", 9), 0, 4, "abc"},
                      TextCase{"BinaryCutToCapacity", "abcdefgh", 1, 8, "abcdefg"},
                      TextCase{"CapacityOne", "xyz", 1, 1, ""},
                      TextCase{"EmptyValue", "", 1, 64, ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(ParamText, AbsentNameGivesEmptyTextAndFalse) {
    OneParam p("DocumentId", std::string("abc", 4), 0);
    char out[16];
    memset(out, '#', sizeof out);
    // Names match by exact case, so "documentid" does not find "DocumentId".
    EXPECT_FALSE(ParamText(p.list, "documentid", out, sizeof out));
    EXPECT_STREQ(out, "");
    // Filled again, so that the terminator left by the first call cannot satisfy the second check.
    memset(out, '#', sizeof out);
    EXPECT_FALSE(ParamText(p.list, nullptr, out, sizeof out));
    EXPECT_STREQ(out, "");
    VECTOR_PARAMETERS empty;
    EXPECT_FALSE(ParamText(empty, "DocumentId", out, sizeof out));
}

TEST(ParamText, FirstOfTwoWithTheSameName) {
    VECTOR_PARAMETERS list;
    PARAMETER first("Tarjeta", "111");
    PARAMETER second("Tarjeta", "222");
    list.Add(&first);
    list.Add(&second);
    char out[8];
    EXPECT_TRUE(ParamText(list, "Tarjeta", out, sizeof out));
    EXPECT_STREQ(out, "111");
}

// With no room even for a terminator the buffer stays as it was, yet the result still says the
// name was found.
TEST(ParamText, CapacityZeroWritesNothing) {
    OneParam p("Value", "abc", 1);
    char out[2] = {'#', '#'};
    EXPECT_TRUE(ParamText(p.list, "Value", out, 0));
    EXPECT_EQ(out[0], '#');
}

struct IntCase {
    const char* name;
    std::string bytes;  // binary value (no NUL unless written)
    long expected;
};

void PrintTo(const IntCase& c, std::ostream* os) {
    *os << c.name;
}

class ParamIntTable : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParamIntTable, ReadsLikeStrtol) {
    const IntCase& c = GetParam();
    OneParam p("Sincro", c.bytes, 1);
    // No row expects -99, so a failed lookup cannot pass for a parsed number.
    EXPECT_EQ(ParamInt(p.list, "Sincro", -99), c.expected);
}

// Parsing is decimal and stops at the first character that does not fit: " \t-17x" gives -17 and
// "0x1A" gives 0. Values beyond the range of long end at its limits. The "12\0" "34" literal is
// split because "\034" in one piece would be a single octal escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParamIntTable,
    ::testing::Values(IntCase{"Plain", "42", 42}, IntCase{"LeadingZeros", "007", 7},
                      IntCase{"BlanksSignAndTail", " \t-17x", -17}, IntCase{"Plus", "+5", 5},
                      IntCase{"NoDigits", "abc", 0}, IntCase{"Empty", "", 0},
                      IntCase{"SignAlone", "-", 0}, IntCase{"BlankAfterSign", "- 5", 0},
                      IntCase{"HexIsNotRead", "0x1A", 0}, IntCase{"Zero", "0", 0},
                      IntCase{"StopsAtNul",
                              std::string("12\0"
                                          "34",
                                          5),
                              12},
                      IntCase{"TooLarge", "99999999999999999999", LONG_MAX},
                      IntCase{"TooSmall", "-99999999999999999999", LONG_MIN}),
    [](const ::testing::TestParamInfo<IntCase>& info) { return info.param.name; });

// The fallback is for a missing name only: a stored "0" gives 0, not -1. With no fallback
// argument, a missing name gives 0.
TEST(ParamInt, AbsentNameGivesTheAbsentValue) {
    OneParam p("Sincro", "0", 1);
    EXPECT_EQ(ParamInt(p.list, "Tarjeta", -1), -1);
    EXPECT_EQ(ParamInt(p.list, "Tarjeta"), 0);
    EXPECT_EQ(ParamInt(p.list, "Sincro", -1), 0);
}

TEST(ParamInt, TextParameter) {
    VECTOR_PARAMETERS list;
    AddTextParameter(list, "Sistema", "  1234");
    EXPECT_EQ(ParamInt(list, "Sistema"), 1234);
}

}  // namespace
