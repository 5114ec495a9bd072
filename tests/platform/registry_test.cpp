// The registry file layer through its API: reads, writes, the file it leaves behind and how
// it copes with a file that does not parse.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "temp_dir.h"

namespace {

const char kFileHead[] = "Windows Registry Editor Version 5.00\n\n";
// Given without the HKEY_LOCAL_MACHINE root, which stands only in the file's section lines.
const char kProduct[] = "SOFTWARE\\VELT\\VELTDriver";

// Gives each test its own registry file in a fresh folder and gathers the messages of the error
// sink. The path and the sink are state of the reg layer, not of the fixture, so both are set
// before each test and undone after it.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override {
        file = dir.File("registry.reg");
        reg::SetRegistryPath(file);
        reg::SetErrorSink([this](const std::string& m) { faults.push_back(m); });
    }
    void TearDown() override {
        // The sink holds a pointer to this fixture, so it must be gone before the fixture is
        // destroyed; a later message would otherwise be pushed into a dead vector.
        reg::SetErrorSink(nullptr);
        reg::SetRegistryPath("");
    }
    // Replaces the file as an editor would, with a new inode.
    void Replace(const std::string& text) {
        // The new text is complete before the rename puts it in place, so no reader meets half a
        // file. Both names are in one folder, which keeps the rename within one file system.
        WriteFile(file + ".new", text);
        std::filesystem::rename(file + ".new", file);
    }
    // Tests compare the inode to tell whether a write replaced the file.
    struct stat Stat() {
        struct stat st {};
        stat(file.c_str(), &st);
        return st;
    }

    TempDir dir;
    std::string file;
    // Messages in the order they came. Tests clear it to count only what follows.
    std::vector<std::string> faults;
};

TEST_F(Registry, MissingFileIsAnEmptyRegistry) {
    EXPECT_FALSE(reg::KeyExists(kProduct));
    EXPECT_TRUE(reg::KeyExists(""));
    EXPECT_TRUE(reg::SubKeys("SOFTWARE").empty());
    std::string s;
    EXPECT_FALSE(reg::GetString(kProduct, "Port", &s));
    // A file that is missing is a normal state and gives no message, unlike one that does not
    // parse.
    EXPECT_TRUE(faults.empty());
    EXPECT_FALSE(std::filesystem::exists(file)) << "a read must not create the file";
}

// A fresh machine: not even the folder exists. Reads and writes that change nothing are
// quiet and create nothing; the first real write makes the missing folders (mode 0700).
TEST_F(Registry, MissingFolderIsQuietUntilAWriteCreatesIt) {
    const std::string top = dir.File("etc");
    // Two levels are missing, so the first write has to make a chain of folders and not just one.
    const std::string deep = top + "/veltdriver/registry.reg";
    reg::SetRegistryPath(deep);
    std::string s;
    EXPECT_FALSE(reg::KeyExists(kProduct));
    EXPECT_FALSE(reg::GetString(kProduct, "Port", &s));
    EXPECT_TRUE(reg::SubKeys("SOFTWARE").empty());
    EXPECT_FALSE(reg::DeleteValue(kProduct, "Port"));
    EXPECT_FALSE(reg::DeleteKey(kProduct));
    EXPECT_TRUE(reg::CreateKey(""));
    // The streamed faults[0] is evaluated only when the check fails, that is when there is at
    // least one message to show.
    EXPECT_TRUE(faults.empty()) << faults[0];
    EXPECT_FALSE(std::filesystem::exists(top)) << "a change of nothing created the folder";

    ASSERT_TRUE(reg::SetDword(kProduct, "Port", 8100));
    EXPECT_TRUE(faults.empty()) << faults[0];
    // Both levels are checked, since the outer folder must be as private as the one that holds the
    // file.
    for (const std::string& folder : {top, top + "/veltdriver"}) {
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    uint32_t port = 0;
    ASSERT_TRUE(reg::GetDword(kProduct, "Port", &port));
    EXPECT_EQ(port, 8100u);
    // 8100 is 0x1fa4 (4096 + 3840 + 160 + 4), written as eight lower-case hex digits.
    EXPECT_NE(ReadFile(deep).find("\"Port\"=dword:00001fa4"), std::string::npos);
}

// A folder that cannot be made (a plain file stands in the way): reading tells it once;
// the first write that needs the folder fails with one message naming the file, and writes
// that fail the same way are not told again until a write has succeeded.
TEST_F(Registry, FolderThatCannotBeMadeIsToldOnce) {
    const std::string plain = dir.File("plain");
    WriteFile(plain, "");
    // The path runs through a plain file, so the lookup fails with "not a directory" and not with
    // "no such file". That is why reading gives a message here, where a missing folder stays
    // quiet.
    const std::string path = plain + "/veltdriver/registry.reg";
    reg::SetRegistryPath(path);
    std::string s;
    EXPECT_FALSE(reg::GetString(kProduct, "IPServer", &s));
    EXPECT_FALSE(reg::KeyExists(kProduct));
    ASSERT_EQ(faults.size(), 1u);
    // Drops the message from reading, so that the count below is of failed writes alone.
    faults.clear();

    // Three different kinds of write share the one message: after the first has failed, the other
    // two still return false but add nothing.
    const std::function<bool()> writes[] = {
        [] { return reg::SetDword(kProduct, "Port", 1); },
        [] { return reg::CreateKey(kProduct); },
        [] { return reg::SetString(kProduct, "IPServer", "host"); },
    };
    for (const auto& write : writes) EXPECT_FALSE(write());
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find(path + ": cannot create the folder"), std::string::npos) << faults[0];

    // Mended, the write goes through; broken again, it is told again.
    std::filesystem::remove(plain);
    // With the plain file gone, the same path can be made as folders. The success also ends the
    // silence about failed writes.
    ASSERT_TRUE(reg::SetDword(kProduct, "Port", 1));
    // By now this name is a folder with content, so it takes remove_all to put a plain file back.
    std::filesystem::remove_all(plain);
    WriteFile(plain, "");
    faults.clear();
    EXPECT_FALSE(reg::SetDword(kProduct, "Port", 2));
    EXPECT_EQ(faults.size(), 2u);  // the unreadable file, then the failed write
}

TEST_F(Registry, WritesLeaveAReadableFileWithMode0600) {
    ASSERT_TRUE(reg::SetDword(kProduct, "Port", 8100));
    // A null value name means the key's default value, which the file shows as @.
    ASSERT_TRUE(reg::SetString(std::string(kProduct) + "\\Folium1", nullptr, "libfolium.so"));
    ASSERT_TRUE(reg::SetString(std::string(kProduct) + "\\Folium1", "path", "C:\\d \"q\""));
    // Sections and values stand in the order they were written. Backslashes and quotes inside data
    // are escaped: C:\d "q" becomes C:\\d \"q\" in the file.
    EXPECT_EQ(ReadFile(file), std::string(kFileHead) +
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n"
                                  "\"Port\"=dword:00001fa4\n\n"
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\Folium1]\n"
                                  "@=\"libfolium.so\"\n"
                                  "\"path\"=\"C:\\\\d \\\"q\\\"\"\n\n");
    EXPECT_EQ(Stat().st_mode & 0777, 0600u);
    // Only the file and its lock file remain: no temporary file is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    // This call fixes the spelling of the key; the two writes below reach the same key in other
    // cases and must not add sections of their own.
    ASSERT_TRUE(reg::CreateKey(kProduct));
    ASSERT_TRUE(reg::SetString("SoftWare\\Velt\\veltdriver", "logFile", "/var/log/a"));
    ASSERT_TRUE(reg::SetString("software\\velt\\VELTDRIVER", "LOGFILE", "/var/log/b"));
    std::string s;
    ASSERT_TRUE(reg::GetString(kProduct, "logfile", &s));
    EXPECT_EQ(s, "/var/log/b");
    // The second write replaced the data, but the name stays as the first write spelled it.
    EXPECT_EQ(reg::ValueNames(kProduct), std::vector<std::string>{"logFile"});
    EXPECT_NE(ReadFile(file).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]"),
              std::string::npos);
}

TEST_F(Registry, SubKeysInOrderWithoutGrandchildren) {
    for (const char* name : {"zeta", "Alpha", "beta", "beta\\inner", "Beta2"})
        ASSERT_TRUE(reg::CreateKey(std::string(kProduct) + "\\" + name));
    // The order ignores case: by plain byte values "Beta2" would come before "beta". The key
    // beta\inner shows only as its parent.
    EXPECT_EQ(reg::SubKeys(kProduct), (std::vector<std::string>{"Alpha", "beta", "Beta2", "zeta"}));
    // SOFTWARE\VELT was never created by name; it exists because keys below it do.
    EXPECT_EQ(reg::SubKeys("SOFTWARE\\VELT"), std::vector<std::string>{"VELTDriver"});
}

TEST_F(Registry, DeleteKeyTakesItsSubtreeAndKeepsTheParent) {
    ASSERT_TRUE(reg::SetDword(std::string(kProduct) + "\\Dev\\Inner", "x", 1));
    ASSERT_TRUE(reg::DeleteKey(std::string(kProduct) + "\\dev"));
    EXPECT_FALSE(reg::KeyExists(std::string(kProduct) + "\\Dev\\Inner"));
    EXPECT_FALSE(reg::KeyExists(std::string(kProduct) + "\\Dev"));
    // The product key was never created by name either, only as part of the path of Dev\Inner, and
    // must still outlive that subtree.
    EXPECT_TRUE(reg::KeyExists(kProduct));
    EXPECT_FALSE(reg::DeleteKey(std::string(kProduct) + "\\Dev"));
    EXPECT_FALSE(reg::DeleteKey(""));
    // The parent survives a fresh read of the file as well.
    Replace(ReadFile(file) + "\n");
    EXPECT_TRUE(reg::KeyExists(kProduct));
}

TEST_F(Registry, DeleteValue) {
    ASSERT_TRUE(reg::SetString(kProduct, "a", "1"));
    EXPECT_TRUE(reg::DeleteValue(kProduct, "A"));
    EXPECT_FALSE(reg::DeleteValue(kProduct, "a"));
    EXPECT_FALSE(reg::DeleteValue("SOFTWARE\\Nowhere", "a"));
    // Removing the last value leaves an empty key, not a missing one.
    EXPECT_TRUE(reg::KeyExists(kProduct));
    EXPECT_TRUE(reg::ValueNames(kProduct).empty());
}

TEST_F(Registry, UnchangedWriteLeavesTheFileAlone) {
    ASSERT_TRUE(reg::SetDword(kProduct, "Port", 8100));
    ASSERT_TRUE(reg::SetString(kProduct, "IPServer", "host"));
    struct stat before = Stat();
    // The other spelling of the name does not count as a change either.
    EXPECT_TRUE(reg::SetDword(kProduct, "port", 8100));
    EXPECT_TRUE(reg::SetString(kProduct, "IPServer", "host"));
    EXPECT_TRUE(reg::CreateKey(kProduct));
    struct stat after = Stat();
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The inode shows a replaced file; the time also shows one written in place, which would keep
    // its inode.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // A changed type is a change.
    EXPECT_TRUE(reg::SetString(kProduct, "Port", "8100"));
    EXPECT_NE(Stat().st_ino, before.st_ino);
}

TEST_F(Registry, WritesKeepTheAdministratorsComments) {
    Replace(std::string(kFileHead) +
            "; devices of the front desk\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\Folium1]\n"
            "; where the scanner drops its files\n"
            "\"path\"=\"/srv/docs\"\n"
            "; keep last\n");
    // The new value goes after the last value of its section and before the trailing comment. 100
    // is 0x64.
    ASSERT_TRUE(reg::SetDword(std::string(kProduct) + "\\Folium1", "ID", 100));
    EXPECT_EQ(ReadFile(file), std::string(kFileHead) +
                                  "; devices of the front desk\n"
                                  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\Folium1]\n"
                                  "; where the scanner drops its files\n"
                                  "\"path\"=\"/srv/docs\"\n"
                                  "\"ID\"=dword:00000064\n\n"
                                  "; keep last\n");
}

TEST_F(Registry, TextWithLineBreakIsRefused) {
    // The file holds one value per line, so a break inside the data would split the line. The text
    // is refused before a file is made.
    EXPECT_FALSE(reg::SetString(kProduct, "x", "two\nlines"));
    EXPECT_FALSE(reg::SetString(kProduct, "x", "cr\r"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

struct IntCase {
    const char* line;  // the value line in the file
    bool ok;
    int value;
};

TEST_F(Registry, GetIntReadsFourBytes) {
    // A text is read as a number if it fits four bytes with its end zero: "100" takes four and is
    // read, "8100" takes five and is refused. A dword is taken as signed, so ffffffff gives -1.
    // Four bytes of hex data are refused for their type.
    const IntCase cases[] = {
        {"\"v\"=\"100\"", true, 100},         {"\"v\"=\"8100\"", false, -7},
        {"\"v\"=dword:00001fa4", true, 8100}, {"\"v\"=dword:ffffffff", true, -1},
        {"\"v\"=\"-5\"", true, -5},           {"\"v\"=\"\"", true, 0},
        {"\"v\"=hex:01,00,00,00", false, -7}, {"\"other\"=\"1\"", false, -7},
    };
    for (const IntCase& c : cases) {
        Replace(std::string(kFileHead) + "[HKEY_LOCAL_MACHINE\\K]\n" + c.line + "\n");
        // A value that none of the good cases gives, so a refused read can be seen to leave the
        // output untouched.
        int value = -7;
        EXPECT_EQ(reg::GetInt("K", "v", &value), c.ok) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST_F(Registry, TypedGettersTakeOnlyTheirType) {
    Replace(std::string(kFileHead) +
            "[HKEY_LOCAL_MACHINE\\K]\n\"s\"=\"1\"\n\"d\"=dword:00000001\n");
    std::string s = "unchanged";
    uint32_t d = 77;
    EXPECT_FALSE(reg::GetString("K", "d", &s));
    EXPECT_FALSE(reg::GetDword("K", "s", &d));
    EXPECT_EQ(s, "unchanged");
    EXPECT_EQ(d, 77u);
    reg::Value v;
    // GetValue takes a value of whatever type and reports which it is; key and name are again
    // matched without regard to case.
    ASSERT_TRUE(reg::GetValue("k", "D", &v));
    EXPECT_EQ(v.type, reg::Type::Dword);
}

TEST_F(Registry, EditsByOthersAreSeenOnTheNextRead) {
    ASSERT_TRUE(reg::SetDword(kProduct, "Port", 1));
    // A dword with fewer than eight digits is accepted when read.
    Replace(std::string(kFileHead) +
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver]\n\"Port\"=dword:2\n");
    int port = 0;
    ASSERT_TRUE(reg::GetInt(kProduct, "Port", &port));
    EXPECT_EQ(port, 2);
    // Removing the file empties the registry even after it has been read, whereas a file that
    // turns bad keeps the last good content.
    std::filesystem::remove(file);
    EXPECT_FALSE(reg::KeyExists(kProduct));
}

TEST_F(Registry, BadFileAtStartGivesAnEmptyRegistryAndTheLine) {
    WriteFile(file, std::string(kFileHead) + "[HKEY_LOCAL_MACHINE\\K]\n\"x\"=\"1\"\nbroken\n");
    // One bad line rejects the whole file: K itself is well formed, yet it is not there.
    EXPECT_FALSE(reg::KeyExists("K"));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("line 5"), std::string::npos) << faults[0];
    // The fault is told once per version of the file, not at every read.
    EXPECT_FALSE(reg::KeyExists("K"));
    EXPECT_EQ(faults.size(), 1u);
}

TEST_F(Registry, BadFileLaterKeepsTheRegistryAndRefusesWrites) {
    ASSERT_TRUE(reg::SetString("K", "x", "1"));
    const std::string broken = std::string(kFileHead) + "[HKEY_LOCAL_MACHINE\\K]\n\"x\"=\"2\n";
    Replace(broken);
    std::string s;
    // The answer comes from the last version that parsed, not from the broken file.
    ASSERT_TRUE(reg::GetString("K", "x", &s));
    EXPECT_EQ(s, "1");
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0].find("line 4"), std::string::npos) << faults[0];
    // Writing over it would lose the administrator's edit.
    EXPECT_FALSE(reg::SetString("K", "y", "1"));
    EXPECT_EQ(ReadFile(file), broken);
    // Mended, it is read again.
    Replace(std::string(kFileHead) + "[HKEY_LOCAL_MACHINE\\K]\n\"x\"=\"3\"\n");
    ASSERT_TRUE(reg::GetString("K", "x", &s));
    EXPECT_EQ(s, "3");
}

TEST_F(Registry, PathComesFromTheEnvironment) {
    reg::SetRegistryPath("");
    // The variable is looked up at each call: setting and unsetting it changes the answer with no
    // other call in between.
    setenv("VELT_REGISTRY", file.c_str(), 1);
    EXPECT_EQ(reg::RegistryPath(), file);
    unsetenv("VELT_REGISTRY");
    EXPECT_EQ(reg::RegistryPath(), "/etc/veltdriver/registry.reg");
}

}  // namespace
