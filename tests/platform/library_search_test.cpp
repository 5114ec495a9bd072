// Where the system's library search finds a library given by its bare name, compared with
// where the dynamic linker found the ones this program has loaded.
#include "platform/library_search.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace {

// The loaded object of this process whose path, as the linker found it, ends in "/<name>";
// "" when none.
std::string LoadedFile(const std::string& name) {
    struct Look {
        std::string suffix;
        std::string found;
    } look{"/" + name, ""};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* l = static_cast<Look*>(data);
            std::string path = info->dlpi_name ? info->dlpi_name : "";
            if (path.size() > l->suffix.size() &&
                path.compare(path.size() - l->suffix.size(), std::string::npos, l->suffix) == 0) {
                l->found = path;
                return 1;
            }
            return 0;
        },
        &look);
    return look.found;
}

bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

TEST(LibrarySearch, FindsWhatTheLinkerLoaded) {
    for (const char* name : {"libc.so.6", "libstdc++.so.6", "libm.so.6"}) {
        SCOPED_TRACE(name);
        std::string loaded = LoadedFile(name);
        ASSERT_FALSE(loaded.empty());
        std::string found = FindSystemLibrary(name);
        EXPECT_EQ(found.rfind('/', 0), 0u) << found;
        EXPECT_TRUE(SameFile(found, loaded)) << found << " is not " << loaded;
    }
}

TEST(LibrarySearch, NothingForAMissingNameOrAPath) {
    EXPECT_EQ(FindSystemLibrary("libvelt-no-such-library.so"), "");
    EXPECT_EQ(FindSystemLibrary(""), "");
    EXPECT_EQ(FindSystemLibrary("./libc.so.6"), "");
}

// A file of the name that is no shared object (libc.so is a linker script where the C
// library's development files are installed) is passed over, as the linker passes it over.
TEST(LibrarySearch, PassesOverWhatIsNoSharedObject) {
    std::string script = LoadedFile("libc.so.6");
    script.resize(script.size() - 2);
    std::ifstream in(script);
    std::string start(2, '\0');
    if (!in.read(&start[0], 2) || start != "/*") GTEST_SKIP() << "no linker script " << script;
    EXPECT_EQ(FindSystemLibrary("libc.so"), "");
}

}  // namespace
