// Escaping of attribute values and element content.
#include "velt/escape.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

// Each row pairs one input with the output of both escapers. The length is kept apart from the
// string, so a row can offer fewer bytes than the input holds: EndsAtLength offers 2 of 6.
struct EscapeCase {
    const char* name;
    std::string input;  // may hold NULs
    size_t len;         // bytes offered
    std::string attribute;
    std::string content;
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

// A count is needed to carry a NUL inside the text: built from the bare literal, "ab\0<d" would
// end after "ab".
std::string Bytes(const char* data, size_t n) {
    return std::string(data, n);
}

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTable, BothForms) {
    const EscapeCase& c = GetParam();
    // Both forms escape & and <. They differ on two characters: the attribute form turns ' into
    // &apos; and leaves >, while the content form turns > into &gt; and leaves '.
    EXPECT_EQ(EscapeAttribute(c.input.data(), c.len), c.attribute);
    EXPECT_EQ(EscapeContent(c.input.data(), c.len), c.content);
}

// gtest builds the test names from the lambda's result, so the name of each row must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTable,
    ::testing::Values(EscapeCase{"Markup", "a&b<c>d'e\"f", 11, "a&amp;b&lt;c>d&apos;e\"f",
                                 "a&amp;b&lt;c&gt;d'e\"f"},
                      EscapeCase{"EntityEscapedAgain", "&amp;", 5, "&amp;amp;", "&amp;amp;"},
                      EscapeCase{"ControlCharacters", "x\x01y\tz\n\r\x1f\x7f", 9, "x?y\tz\n\r?\x7f",
                                 "x?y\tz\n\r?\x7f"},
                      EscapeCase{"HighBytesStay", "N\xFAmero \xFF", 9, "N\xFAmero \xFF",
                                 "N\xFAmero \xFF"},
                      EscapeCase{"EndsAtNul", Bytes("ab\0<d", 5), 5, "ab", "ab"},
                      EscapeCase{"EndsAtLength", "a<cdef", 2, "a&lt;", "a&lt;"},
                      EscapeCase{"LengthZero", "<<", 0, "", ""},
                      EscapeCase{"Empty", "", 0, "", ""}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(Escape, NulTerminatedFormsMatchTheLengthForms) {
    // No length is passed here, so the text ends at its NUL; the final \x02 becomes a question
    // mark.
    const char* text = "O'Neil <x> & \x02";
    EXPECT_EQ(EscapeAttribute(text), "O&apos;Neil &lt;x> &amp; ?");
    EXPECT_EQ(EscapeContent(text), "O'Neil &lt;x&gt; &amp; ?");
}

TEST(Escape, NullTextIsEmpty) {
    EXPECT_EQ(EscapeAttribute(nullptr), "");
    EXPECT_EQ(EscapeContent(nullptr), "");
    EXPECT_EQ(EscapeAttribute(nullptr, 10), "");
    EXPECT_EQ(EscapeContent(nullptr, 10), "");
}

TEST(Escape, ReadsNoByteBeyondTheLength) {
    // A heap block without a NUL: the sanitizer build catches a read past its end.
    std::unique_ptr<char[]> block(new char[3]{'<', '&', '>'});
    EXPECT_EQ(EscapeContent(block.get(), 3), "&lt;&amp;&gt;");
    EXPECT_EQ(EscapeAttribute(block.get(), 3), "&lt;&amp;>");
}

}  // namespace
