// The module version reader on real module files, and its text routines.
#include "velt/version.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "velt_test_modules.h"
#include "version_block.h"

namespace {

// A loaded test module, unloaded again at the end of the test.
class Module {
  public:
    // RTLD_LOCAL keeps the module's symbols out of the global scope, so several modules that
    // export the same name can be loaded side by side. A failed load leaves handle null, which the
    // tests check before use.
    explicit Module(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle) dlclose(handle);
    }
    void* handle;
};

std::string Dotted(const char* in) {
    char out[256];
    // Filling the buffer first makes a missing terminator visible: where "" is expected,
    // DotVersion has to write the NUL itself.
    memset(out, '#', sizeof out);
    DotVersion(out, in);
    return out;
}

}  // namespace

TEST(VersionReader, ReadsTheBlockOfEachModuleFile) {
    struct Case {
        const char* path;
        const char* productVersion;
        const char* dotted;
        const char* productName;
    };
    const Case cases[] = {
        {VMOD_111_PATH, "1, 1, 1, 0", "1.1.1.0", "Vmod111"},
        {VMOD_112_PATH, "1, 1, 2, 0", "1.1.2.0", "Vmod112"},
        {VMOD_1110_PATH, "1, 1, 10, 0", "1.1.10.0", "Vmod1110"},
        {VMOD_E4_PATH, "2, 0, 0, 407", "2.0.0.407", "VmodE4"},  // 040904E4 string table
        {VMOD_NOBLOCK_PATH, "0, 0, 0, 0", "0.0.0.0", "0, 0, 0, 0"},
    };
    for (const auto& c : cases) {
        Module m(c.path);
        ASSERT_NE(nullptr, m.handle) << dlerror();
        // The selection decides which file the following calls read, so it must come before them
        // and needs a handle that is still loaded.
        SelectModule(m.handle);
        EXPECT_STREQ(c.productVersion, GetVersionValue("ProductVersion")) << c.path;
        EXPECT_STREQ(c.productName, GetVersionValue("ProductName")) << c.path;
        EXPECT_STREQ(c.dotted, GetProductVersion()) << c.path;
        // An unknown key reads the same as a module without a block, so callers cannot tell the
        // two apart by the value.
        EXPECT_STREQ("0, 0, 0, 0", GetVersionValue("NoSuchKey")) << c.path;
    }
    // The last module was unloaded when its loop round ended. Going back to null drops the
    // selection of that handle, so later tests start from the program itself.
    SelectModule(nullptr);
}

TEST(VersionReader, FileVersionAndCompanyComeFromTheSameTable) {
    Module m(VMOD_E4_PATH);
    ASSERT_NE(nullptr, m.handle);
    SelectModule(m.handle);
    EXPECT_STREQ("2, 0, 0, 407", GetVersionValue("FileVersion"));
    EXPECT_STREQ("VELT", GetVersionValue("companyname"));  // keys ignore case
    SelectModule(nullptr);
}

TEST(VersionReader, TranslationEntryChoosesTheStringTable) {
    std::vector<unsigned char> block, value;
    ASSERT_TRUE(velt_version::ReadVersionSection(VMOD_E4_PATH, block));
    ASSERT_TRUE(velt_version::QueryValue(block, "\\VarFileInfo\\Translation", value));
    // The entry is two little-endian 16-bit words: 09 04 is 0x0409 and E4 04 is 0x04E4. Written
    // one after the other in hex, they give the table name 040904E4 used in the next query.
    EXPECT_EQ((std::vector<unsigned char>{0x09, 0x04, 0xE4, 0x04}), value);
    ASSERT_TRUE(
        velt_version::QueryValue(block, "\\StringFileInfo\\040904E4\\ProductVersion", value));
    EXPECT_STREQ("2, 0, 0, 407", reinterpret_cast<const char*>(value.data()));
    // The block has only the table that its translation entry names, so a reader with 040904B0
    // fixed in its path would find nothing in this module.
    EXPECT_FALSE(
        velt_version::QueryValue(block, "\\StringFileInfo\\040904B0\\ProductVersion", value));

    ASSERT_TRUE(velt_version::ReadVersionSection(VMOD_112_PATH, block));
    ASSERT_TRUE(velt_version::QueryValue(block, "\\VarFileInfo\\Translation", value));
    // Here the second word is B0 04, so the table of this module is 040904B0.
    EXPECT_EQ((std::vector<unsigned char>{0x09, 0x04, 0xB0, 0x04}), value);
    EXPECT_FALSE(velt_version::ReadVersionSection(VMOD_NOBLOCK_PATH, block));
}

TEST(VersionReader, DamagedBlocksAndFilesReadAsNoVersion) {
    std::vector<unsigned char> good;
    ASSERT_TRUE(velt_version::ReadVersionSection(VMOD_111_PATH, good));
    std::vector<unsigned char> value;
    ASSERT_TRUE(velt_version::QueryValue(good, "\\StringFileInfo\\040904B0\\InternalName", value));
    EXPECT_STREQ("vmod_111", reinterpret_cast<const char*>(value.data()));
    // The cuts go from an empty block to one that lacks just its last 5 bytes. Each must make the
    // query fail instead of reading past the end of the vector.
    for (size_t cut : {size_t{0}, size_t{5}, size_t{12}, good.size() / 2, good.size() - 5}) {
        std::vector<unsigned char> shortBlock(good.begin(), good.begin() + cut);
        EXPECT_FALSE(
            velt_version::QueryValue(shortBlock, "\\StringFileInfo\\040904B0\\InternalName", value))
            << cut;
    }
    std::string text = testing::TempDir() + "velt_not_elf.so";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before it is read below.
    std::ofstream(text) << "not an ELF file at all, just some text";
    EXPECT_FALSE(velt_version::ReadVersionSection(text.c_str(), value));
    EXPECT_FALSE(velt_version::ReadVersionSection("/nonexistent/libnothing.so", value));
    std::remove(text.c_str());
}

TEST(VersionReader, ReselectionDropsTheCachedVersion) {
    Module a(VMOD_111_PATH), b(VMOD_1110_PATH);
    ASSERT_NE(nullptr, a.handle);
    ASSERT_NE(nullptr, b.handle);
    SelectModule(a.handle);
    EXPECT_STREQ("1.1.1.0", GetProductVersion());
    SelectModule(b.handle);
    EXPECT_STREQ("1.1.10.0", GetProductVersion());
    // The program itself carries no block: it reads as no version.
    SelectModule(nullptr);
    EXPECT_STREQ("0.0.0.0", GetProductVersion());
    // Selects by an address inside a module instead of by its handle; the function comes from the
    // first module, so that version is expected again.
    SelectModuleOf(reinterpret_cast<const void*>(dlsym(a.handle, "vmod_own_version")));
    EXPECT_STREQ("1.1.1.0", GetProductVersion());
    SelectModule(nullptr);
}

TEST(VersionReader, EachModuleKeepsItsOwnSelection) {
    Module a(VMOD_112_PATH), e4(VMOD_E4_PATH), none(VMOD_NOBLOCK_PATH);
    using Own = const char* (*)();
    // All three modules export this function under one name, so each is looked up through its own
    // handle.
    Own ownA = reinterpret_cast<Own>(dlsym(a.handle, "vmod_own_version"));
    Own ownE4 = reinterpret_cast<Own>(dlsym(e4.handle, "vmod_own_version"));
    Own ownNone = reinterpret_cast<Own>(dlsym(none.handle, "vmod_own_version"));
    ASSERT_TRUE(ownA && ownE4 && ownNone);

    SelectModule(e4.handle);
    EXPECT_STREQ("2.0.0.407", GetProductVersion());
    // Each module answers with its own version although the program has selected another one, so
    // the selection is not shared between them.
    EXPECT_STREQ("1.1.2.0", ownA());
    EXPECT_STREQ("0.0.0.0", ownNone());
    EXPECT_STREQ("2.0.0.407", ownE4());
    // Our own selection and cache are untouched by the modules' readers.
    EXPECT_STREQ("2, 0, 0, 407", GetVersionValue("ProductVersion"));
    SelectModule(nullptr);
}

TEST(DotVersion, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"1, 1, 2, 0", "1.1.2.0"},
        {"  1, 1, 2, 0 \t", "1.1.2.0"},
        {"1,1,10,0", "1.1.10.0"},
        {"2, 0, 0, 407", "2.0.0.407"},
        {"1 , 2", "1 .2"},  // a blank before a comma stays in front of the dot
        {"1,\t 2,  3", "1.2.3"},
        {"1,", "1."},
        {",5", ".5"},
        {"1.1.2.0", ""},
        {"7", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, Dotted(c.in)) << "'" << c.in << "'";
}

TEST(DotVersion, OverlongTextIsCutNotOverrun) {
    std::string in;
    // This makes 600 characters, which would shorten to 400 with dots. The buffer in Dotted has
    // 256 bytes, so at most 255 characters and the NUL may be written.
    for (int i = 0; i < 200; ++i) in += "9, ";
    std::string out = Dotted(in.c_str());
    EXPECT_LE(out.size(), 255u);
    EXPECT_EQ("9.9.9.", out.substr(0, 6));
}

TEST(TextRoutines, Table) {
    struct TrimCase {
        const char* in;
        const char* right;
        const char* left;
    };
    const TrimCase trims[] = {
        {"  ab  ", "  ab", "ab  "},  {" ", " ", ""},        {"", "", ""},
        {"x\t\r\n", "x", "x\t\r\n"}, {"a b", "a b", "a b"},
    };
    for (const auto& c : trims) {
        // Each routine gets a writable copy of its own, so a change made in place by one cannot
        // affect the other's result.
        char r[32], l[32];
        strcpy(r, c.in);
        strcpy(l, c.in);
        EXPECT_STREQ(c.right, TrimRight(r)) << "'" << c.in << "'";
        EXPECT_STREQ(c.left, TrimLeft(l)) << "'" << c.in << "'";
    }
    EXPECT_EQ(1, IndexOf("a,b,c", ','));
    EXPECT_EQ(-1, IndexOf("abc", ','));
    EXPECT_EQ(-1, IndexOf("", ','));
    EXPECT_STREQ("ab", Left("abc", 2));
    // Counts beyond the end are clipped to the text.
    EXPECT_STREQ("abc", Left("abc", 9));
    EXPECT_STREQ("", Left("abc", 0));
    EXPECT_STREQ("bc", Mid("abcd", 1, 2));
    EXPECT_STREQ("cd", Mid("abcd", 2, 99));
    // A start at the end (4 of 4) or past it (9) gives an empty text.
    EXPECT_STREQ("", Mid("abcd", 4, 2));
    EXPECT_STREQ("", Mid("abcd", 9, 2));
}
