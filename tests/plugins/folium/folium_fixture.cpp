/*
 * Gives each test a fresh temporary folder and its own load of the plug-in, on one host shared by
 * the whole program. SetUp notes the host's allocation count, makes the folder and loads the
 * library; the helpers then start devices, run actions and handle files; TearDown finishes and
 * unloads the library and expects the count back where it began.
 */
#include "folium_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "velt/memory.h"

namespace fs = std::filesystem;

namespace folium_test {

velt_test::RecordingHost& Host() {
    // Never destroyed: plug-in code may free values through it up to the program's end.
    static velt_test::RecordingHost* host = new velt_test::RecordingHost();
    return *host;
}

void FoliumTest::SetUp() {
    allocationsBefore = Host().OutstandingAllocations();
    std::string pattern = (fs::temp_directory_path() / "folium-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer. dir is set only on
    // success; left empty, it tells TearDown there is no folder to remove.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern + "/";

    plugin = std::make_unique<velt_test::PluginLoader>(
        velt_test::PluginLoader::BuiltPlugin("folium"), Host());
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_TRUE(plugin->HasFinish());
}

void FoliumTest::TearDown() {
    // TearDown also runs after a fatal failure in SetUp, when plugin may be null or not loaded.
    if (plugin && plugin->Loaded()) {
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        // The library is really gone, and with it every driver and every value it held.
        EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(plugin->Path()));
        EXPECT_EQ(Host().OutstandingAllocations(), allocationsBefore);
        EXPECT_EQ(Host().ForeignFrees(), 0);
    }
    // Folium raises no events.
    EXPECT_EQ(Host().EventCount(), 0u);
    std::error_code ec;
    if (!dir.empty()) {
        // Gives the owner back access a test may have taken away, without which remove_all could
        // not empty the folder.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
}

DLLDriver* FoliumTest::StartDevice(const std::string& path, bool withPath) {
    int id = nextId++;
    std::string name = "Folium" + std::to_string(id) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The id stands before the test name, so the cut keeps names distinct: "Folium100-" takes 10
    // characters and leaves 53. The path is stored under the cut name, the one Init gets.
    name = name.substr(0, 63);
    if (withPath) Host().PutString(name, "path", path);
    DLLDriver* driver = plugin->Init(name, id);
    EXPECT_NE(driver, nullptr);
    return driver;
}

Answer FoliumTest::Call(DLLDriver* device, const std::string& action, const Params& params) {
    Answer answer = velt_test::Call(device, action, params);
    for (const Value& v : answer.params)
        EXPECT_FALSE(v.missingNul) << v.name;  // a text counts its NUL
    return answer;
}

std::string FoliumTest::ReadId(DLLDriver* device, int* code) {
    Answer a = Call(device, "ReadDocument");
    EXPECT_TRUE(a.received);
    if (code) *code = a.code;
    const Value* id = a.Find("DocumentId");
    return id ? id->bytes : std::string();
}

std::string FoliumTest::Write(const std::string& name, const std::string& bytes) {
    std::string path = dir + name;
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(f.good()) << path;
    return path;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool FoliumTest::Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir + name).c_str(), &st) == 0;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Cdata(const std::string& text) {
    return "<![CDATA[" + text + "]]>";
}

}  // namespace folium_test
