// CRegistry over the registry file: every operation opens (creates) its key; reads leave
// their output alone on failure.
#include "host/cregistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "temp_dir.h"

namespace {

// Parsing needs the header line first, so Load puts it before the key and its values.
const char kHead[] = "Windows Registry Editor Version 5.00\n\n";

// Points the process-wide registry path at a file in a temporary folder, and clears it afterwards
// so that no later test uses a deleted folder. The product member is built before SetUp runs,
// which works because a CRegistry opens its key at each operation and not when it is constructed.
class CRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { reg::SetRegistryPath(dir.File("registry.reg")); }
    void TearDown() override { reg::SetRegistryPath(""); }
    // The text goes in below the product key, so it must consist of whole value lines, each with
    // its newline. Tests call this repeatedly with the same CRegistry object, so a read has to see
    // the file as it stands now, not a copy from an earlier load.
    void Load(const std::string& values) {
        WriteFile(
            dir.File("registry.reg"),
            std::string(kHead) + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n" + values);
    }
    TempDir dir;
    CRegistry product{"SOFTWARE\\VELT\\VELTDriver"};
};

// A text value is readable as a number only if its characters and the NUL fit the four bytes of an
// int: "100" takes exactly four, while "8100" takes five and is refused. A dword has no such
// limit, and 0x1fa4 reads as 8100.
TEST_F(CRegistryTest, ReadIntCases) {
    struct Case {
        const char* line;
        bool ok;
        int value;
    } cases[] = {
        {"\"Port\"=\"100\"", true, 100},
        {"\"Port\"=\"8100\"", false, 42},  // four characters and a NUL do not fit 4 bytes
        {"\"Port\"=dword:00001fa4", true, 8100},
        {"\"Other\"=dword:00001fa4", false, 42},
    };
    for (const Case& c : cases) {
        Load(std::string(c.line) + "\n");
        // Set afresh in each pass, so that a failed read shows by leaving 42 in place.
        int value = 42;
        EXPECT_EQ(product.ReadInt("Port", &value), c.ok) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST_F(CRegistryTest, ReadStringUpTo259Characters) {
    // With the NUL, 259 characters take 260 bytes; one character more has to be refused, not cut
    // short.
    std::string fits(259, 'a'), tooLong(260, 'b');
    Load("\"fits\"=\"" + fits + "\"\n\"long\"=\"" + tooLong + "\"\n\"num\"=dword:00000001\n");
    char text[CRegistry::kMaxText] = "unchanged";
    ASSERT_TRUE(product.ReadString("fits", text));
    EXPECT_EQ(std::string(text), fits);
    // The successful read overwrote the buffer, so it needs a known text again before the three
    // reads that must leave it alone.
    strcpy(text, "unchanged");
    EXPECT_FALSE(product.ReadString("long", text));
    EXPECT_FALSE(product.ReadString("num", text));
    EXPECT_FALSE(product.ReadString("absent", text));
    EXPECT_STREQ(text, "unchanged");
}

TEST_F(CRegistryTest, ReadBoolCases) {
    Load("\"on\"=dword:00000002\n\"off\"=dword:00000000\n\"zero\"=\"0\"\n\"one\"=\"1\"\n");
    struct Case {
        const char* name;
        bool ok;
        bool value;
    } cases[] = {{"on", true, true},
                 {"off", true, false},
                 {"zero", true, false},
                 {"one", true, true},
                 {"absent", false, true}};
    for (const Case& c : cases) {
        // Starting from true makes a stored false visible as a change, and shows that the absent
        // value leaves the output as it was.
        bool value = true;
        EXPECT_EQ(product.ReadBool(c.name, &value), c.ok) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
}

TEST_F(CRegistryTest, WritesStoreTheirTypes) {
    ASSERT_TRUE(product.WriteInt("NEXT_ID", 101));
    ASSERT_TRUE(product.WriteBool("flag", true));
    ASSERT_TRUE(product.WriteBool("other", false));
    ASSERT_TRUE(product.WriteString("IPServer", "127.0.0.1"));
    std::string text = ReadFile(dir.File("registry.reg"));
    // Numbers are written as eight hex digits, so 101 becomes 00000065.
    EXPECT_NE(text.find("\"NEXT_ID\"=dword:00000065\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"flag\"=dword:00000001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"other\"=dword:00000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"IPServer\"=\"127.0.0.1\"\n"), std::string::npos) << text;
    // A negative number has to survive the trip through an unsigned 32-bit dword and come back
    // with its sign.
    ASSERT_TRUE(product.WriteInt("neg", -1));
    int value = 0;
    ASSERT_TRUE(product.ReadInt("neg", &value));
    EXPECT_EQ(value, -1);
}

TEST_F(CRegistryTest, WriteStringWithNoTextDeletesTheValue) {
    ASSERT_TRUE(product.WriteString("x", "1"));
    EXPECT_TRUE(product.WriteString("x", nullptr));
    std::string s;
    EXPECT_FALSE(product.ReadString("x", &s));
    // The value is already gone, so a second deletion reports failure.
    EXPECT_FALSE(product.WriteString("x", nullptr));
}

TEST_F(CRegistryTest, ReadingCreatesTheMissingKey) {
    CRegistry device("SOFTWARE\\VELT\\VELTDriver\\NewDevice");
    int value = 5;
    EXPECT_FALSE(device.ReadInt("ID", &value));
    EXPECT_EQ(value, 5);
    EXPECT_TRUE(reg::KeyExists("SOFTWARE\\VELT\\VELTDriver\\NewDevice"));
}

TEST_F(CRegistryTest, KeyThatCannotBeCreatedFailsEveryOperation) {
    // A plain file stands where the registry's folder would be made.
    WriteFile(dir.File("not-a-folder"), "");
    reg::SetRegistryPath(dir.File("not-a-folder/registry.reg"));
    std::vector<std::string> faults;
    // The sink holds a reference to the local list, so it must be taken out before the test
    // returns.
    reg::SetErrorSink([&](const std::string& m) { faults.push_back(m); });
    int i = 3;
    bool b = false;
    char text[CRegistry::kMaxText] = "same";
    EXPECT_FALSE(product.ReadInt("Port", &i));
    EXPECT_FALSE(product.ReadBool("x", &b));
    EXPECT_FALSE(product.ReadString("x", text));
    EXPECT_FALSE(product.WriteInt("Port", 1));
    EXPECT_FALSE(product.WriteBool("x", true));
    EXPECT_FALSE(product.WriteString("x", "y"));
    EXPECT_EQ(i, 3);
    EXPECT_STREQ(text, "same");
    reg::SetErrorSink(nullptr);
    // The unreadable path is told once, and the folder that cannot be made once.
    EXPECT_EQ(faults.size(), 2u);
}

}  // namespace
