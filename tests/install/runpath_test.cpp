// Every module the build makes for shipping or for playing a maker's library (the server,
// the plug-ins, libKOVRCOMM.so, the stand-ins), and every other library in the build's
// library folder, finds its libraries through its own folder alone: no absolute folder, no
// folder taken from the current one, in its run path. A copied or installed module then
// never loads a library from a build tree.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "module_files.h"

namespace {

using module_files::BaseName;
using module_files::Module;
using module_files::OriginRelative;
using module_files::RunPathEntries;

// Every shared library below the folder.
void SharedLibraries(const std::string& folder, std::vector<std::string>* found) {
    DIR* d = opendir(folder.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            SharedLibraries(path, found);
        } else if (S_ISREG(st.st_mode) && name.size() > 3 &&
                   name.compare(name.size() - 3, 3, ".so") == 0) {
            found->push_back(path);
        }
    }
    closedir(d);
}

std::string Joined(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& e : entries) text += (text.empty() ? "" : ":") + e;
    return text;
}

TEST(ModuleRunPath, EntriesRelativeToTheModulesOwnFolder) {
    const struct {
        const char* entry;
        bool relative;
    } cases[] = {
        {"$ORIGIN", true},   {"$ORIGIN/..", true},       {"${ORIGIN}/../lib", true},
        {"/usr/lib", false}, {"/work/build/lib", false}, {"", false},
        {"lib", false},      {"$ORIGINAL", false},       {"./$ORIGIN", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(OriginRelative(c.entry), c.relative);
    }
    // Read back from a library linked with an absolute folder.
    std::vector<std::string> entries;
    std::string error;
    ASSERT_TRUE(RunPathEntries(RUNPATH_CONTROL, &entries, &error)) << error;
    EXPECT_EQ(entries, (std::vector<std::string>{"/velt/absolute", "$ORIGIN"}));
}

TEST(ModuleRunPath, NoModuleLooksIntoAnAbsoluteFolder) {
    std::vector<Module> modules = module_files::ListedModules(VELT_MODULE_LIST);
    std::map<std::string, std::set<std::string>> names;  // kind -> file names
    std::map<std::string, std::string> kindOf;           // path -> kind
    for (const Module& m : modules) {
        names[m.kind].insert(BaseName(m.path));
        kindOf[m.path] = m.kind;
    }
    // The list holds what it must: the server, every plug-in, the link library, the
    // stand-ins.
    for (const char* shipped : {"veltdriver", "libKOVRCOMM.so", "libdactyl.so", "libpapilla.so",
                                "libfolium.so", "libtessera.so", "libencodix.so"}) {
        EXPECT_EQ(names["shipped"].count(shipped), 1u) << shipped;
    }
    EXPECT_EQ(names["shipped"].size(), 17u);
    for (const char* standin :
         {"libLumiAPI.so", "libUFScanner.so", "libUFMatcher.so", "libvelt_sim_uf.so", "libICAR.so",
          "libMasterRD.so", "libhidlibx.so"}) {
        EXPECT_EQ(names["standin"].count(standin), 1u) << standin;
    }

    // Whatever else lies in the library folder is read too.
    std::vector<std::string> others;
    SharedLibraries(VELT_LIBRARY_DIR, &others);
    for (const std::string& path : others) kindOf.emplace(path, "library folder");

    // The entries each module needs, all relative to its own folder.
    const std::map<std::string, std::string> expected = {
        {std::string(VELT_LIBRARY_DIR) + "/libdactyl.so", "$ORIGIN"},
        {std::string(VELT_LIBRARY_DIR) + "/libUFScanner.so", "$ORIGIN"},
        {std::string(VELT_LIBRARY_DIR) + "/uf_norotate/libUFMatcher.so", "$ORIGIN/.."},
    };
    for (const auto& [path, kind] : kindOf) {
        SCOPED_TRACE(kind + " " + path);
        std::vector<std::string> entries;
        std::string error;
        ASSERT_TRUE(RunPathEntries(path, &entries, &error)) << error;
        for (const std::string& entry : entries) {
            EXPECT_TRUE(OriginRelative(entry)) << "run path entry \"" << entry << "\"";
        }
        auto want = expected.find(path);
        if (want != expected.end()) {
            EXPECT_EQ(Joined(entries), want->second);
        }
    }
}

}  // namespace
