// Naming rules of the document folder, checked on their own.
#include "folder_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace folium;

TEST(FolderRules, FolderFromSetting) {
    // One slash and 258 letters make 259 characters, and the added separator makes 260.
    const std::string long259 = "/" + std::string(258, 'd');
    struct Case {
        std::string value, expected;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"/srv/docs", "/srv/docs/"},
        {"/srv/docs/", "/srv/docs/"},
        {"relative/dir", "relative/dir/"},
        {"C:\\docs\\", "C:\\docs\\/"},  // a backslash is an ordinary character here
        {long259, long259 + "/"},       // no room left in 259 characters: "/" still added
    };
    for (const Case& c : cases) EXPECT_EQ(FolderFromSetting(c.value), c.expected) << c.value;
    EXPECT_EQ(FolderFromSetting(long259).size(), 260u);
}

TEST(FolderRules, CurrentFolderEndsInSeparator) {
    std::string folder = CurrentFolder();
    // front() and back() are undefined on an empty string, so this check has to stop the test
    // first.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // A leading separator means that the path is absolute.
    EXPECT_EQ(folder.front(), '/');
}

TEST(FolderRules, AcceptableIds) {
    struct Case {
        // A std::string with an explicit length is needed for the NUL case: the plain literal
        // would end at "nul", which is an acceptable id. The length limit is tested from both
        // sides, 59 characters accepted and 60 refused.
        std::string id;
        bool ok;
    } cases[] = {
        {"0001", true},
        {"a", true},
        {"Visit-0101", true},
        {"with space", true},
        {"..a", true},
        {"a.b", true},
        {std::string(59, 'x'), true},
        {std::string(60, 'x'), false},
        {std::string(70, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"sub/doc", false},
        {"/abs", false},
        {"back\\slash", false},
        {"tab\there", false},
        {"new\nline", false},
        {std::string("nul\0x", 5), false},
        {"del\x7f", false},
        {"caf\xc3\xa9", true},  // bytes above 0x7f are ordinary name bytes
    };
    for (const Case& c : cases) EXPECT_EQ(IsAcceptableId(c.id), c.ok) << "id: " << c.id;
}

TEST(FolderRules, DocumentExtensionAndIds) {
    struct Case {
        std::string name;
        bool document;
        std::string id;
    } cases[] = {
        {"0001.xml", true, "0001"}, {"A.XML", true, "A"},         {"b.Xml", true, "b"},
        {".xml", true, ""},         {"a.b.xml", true, "a.b"},     {"a.xmlx", false, ""},
        {"a.xm", false, ""},        {"xml", false, ""},           {"a_xml", false, ""},
        {"a.xml.bak", false, ""},   {"0001_foto.jpg", false, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HasDocumentExtension(c.name), c.document) << c.name;
        // An id is asked for just where the extension matched. What is left is the name without
        // its last four characters: "a.b.xml" gives "a.b", and ".xml" gives an empty id, which
        // IsAcceptableId refuses.
        if (c.document) {
            EXPECT_EQ(IdOfDocument(c.name), c.id) << c.name;
        }
    }
    EXPECT_EQ(PhotoNameOf("0001"), "0001_foto.jpg");
}

TEST(FolderRules, ListingOrderIgnoresCaseThenBytes) {
    std::vector<std::string> names = {"c.xml",  "B.xml",  "b.xml", "a.xml", "A.xml",
                                      "_x.xml", "10.xml", "9.xml", "ab.xml"};
    std::sort(names.begin(), names.end(), ListsBefore);
    // Digits compare as characters, so "10" comes before "9". "_x.xml" before "A.xml" shows that
    // letters are folded to lower case: '_' is 0x5F, below 'a' (0x61) but above 'A' (0x41). Names
    // equal but for case fall back to their bytes, which puts "A.xml" before "a.xml".
    std::vector<std::string> expected = {"10.xml", "9.xml", "_x.xml", "A.xml", "a.xml",
                                         "ab.xml", "B.xml", "b.xml",  "c.xml"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(EqualIgnoringCase("0001_FOTO.JPG", "0001_foto.jpg"));
    EXPECT_FALSE(EqualIgnoringCase("0001_foto.jpg", "0001_foto.jpeg"));
}

TEST(FolderRules, CdataWrapping) {
    struct Case {
        // A "]]>" in the text is split between "]]" and ">": the section closes after the two
        // brackets and a new one opens before the ">". So "a]]>b" becomes a section with "a]]" and
        // one with ">b". Lone "]]" or "]>" need no split.
        std::string bytes, expected;
    } cases[] = {
        {"", "<![CDATA[]]>"},
        {"<a>x</a>", "<![CDATA[<a>x</a>]]>"},
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
        {"x]]>]]>y", "<![CDATA[x]]]]><![CDATA[>]]]]><![CDATA[>y]]>"},
        {"]]", "<![CDATA[]]]]>"},
        {"]>", "<![CDATA[]>]]>"},
        {std::string("ab\0c]]>", 7), "<![CDATA[ab]]>"},  // the text ends at a NUL byte
        {std::string("\0", 1), "<![CDATA[]]>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WrapInCdata(c.bytes.data(), c.bytes.size()), c.expected) << c.bytes;
}

// Whatever the document holds, the wrapped text ends at its last "]]>" only, and the
// sections joined again give the document back.
TEST(FolderRules, CdataSectionsJoinBackToTheDocument) {
    const std::string docs[] = {"]]>]]>", "a]]]]>>b", "]]>x]]", "<r><![CDATA[q]]></r>"};
    for (const std::string& doc : docs) {
        std::string text = WrapInCdata(doc.data(), doc.size());
        std::string joined;
        size_t pos = 0;
        // Each round expects an opener of 9 characters at pos, takes the text up to the first
        // "]]>" and moves 3 past it. For "]]>]]>" the sections give "]]", ">]]" and ">", which
        // join to the original. A terminator left unsplit would end a section early, and the next
        // opener check would fail.
        while (pos < text.size()) {
            ASSERT_EQ(text.compare(pos, 9, "<![CDATA["), 0) << text;
            size_t end = text.find("]]>", pos + 9);
            ASSERT_NE(end, std::string::npos) << text;
            joined += text.substr(pos + 9, end - pos - 9);
            pos = end + 3;
        }
        EXPECT_EQ(joined, doc);
    }
}
