/*
 * Runs one plug-in library per test against a recording host and a simulated reader, inside a
 * scratch folder of its own. Settings go into the host first, then the plug-in is asked to build a
 * device that works from them, and tests poll the device's status until it is ready. Teardown
 * finishes and unloads the plug-in before it checks that the host got back all it handed out. The
 * text helpers gather what the plug-in gave out, so that a test can search it.
 */
#include "tessera_fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace tessera_test {

const std::map<std::string, std::string> kKeys = {{"KEY_MASTER", "1122334455667788"},
                                                  {"KEY_APP_MASTER", "2132435465768798"},
                                                  {"KEY_CARD_READ", "31a2b3c4d5e6f708"},
                                                  {"KEY_CARD_WRITE", "4152637485960A1B"},
                                                  {"KEY_STAMP_READ", "5162738495a6b7c8"}};
const char kUid[] = "04A1B2C3D4E5F6";

std::map<std::string, std::string> Values(const Response& r) {
    return r.ByName();
}

// mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
// folder name.
void TesseraTest::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "tessera-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch = pattern + "/";
    Sim("reset");
}

// A test that never loaded a plug-in skips the checks. The allocation counts are read only after
// unloading, so that whatever the library releases on its way out is included.
void TesseraTest::TearDown() {
    if (plugin) {
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(plugin->Path()));
        plugin.reset();
        // Every value the plug-in took from the host went back.
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        EXPECT_EQ(host.ForeignFrees(), 0);
    }
    Sim("reset");
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

void TesseraTest::Load(const std::string& path, const char* timeScale) {
    setenv("VELT_TIME_SCALE", timeScale, 1);
    setenv("VELT_DEBUG_OUTPUT", (scratch + "debug.txt").c_str(), 1);
    // A second call builds the new loader before the old one is destroyed.
    plugin.reset(new velt_test::PluginLoader(
        path.empty() ? velt_test::PluginLoader::BuiltPlugin("tessera") : path, host));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
}

DLLDriver* TesseraTest::Device(const std::map<std::string, std::string>& extra,
                               const std::string& name, int id) {
    std::map<std::string, std::string> settings = kKeys;
    settings["Puerto"] = "1";
    // An entry in `extra` replaces a default of the same name: {"Puerto", "2"} gives port 2, and
    // "-" also erases a value that an earlier device of that name left in the host.
    for (const auto& e : extra) settings[e.first] = e.second;
    for (const auto& s : settings) {
        if (s.second == "-") {
            host.Erase(name, s.first);
            continue;
        }
        // These settings are stored as integers, so their text must be numeric or std::stoi
        // throws.
        bool number = s.first == "Puerto" || s.first.rfind("SN_", 0) == 0;
        if (number)
            host.PutInt(name, s.first, std::stoi(s.second));
        else
            host.PutString(name, s.first, s.second);
    }
    DLLDriver* d = plugin->Init(name, id);
    EXPECT_NE(d, nullptr);
    return d;
}

DLLDriver* TesseraTest::ReadyDevice(const std::map<std::string, std::string>& extra,
                                    const char* timeScale) {
    // With a plug-in already loaded, `timeScale` has no effect.
    if (!plugin) Load(std::string(), timeScale);
    DLLDriver* d = Device(extra);
    EXPECT_TRUE(WaitStatus(d, "Ready"));
    return d;
}

std::string TesseraTest::PluginCopy(const std::string& variant) {
    const std::string folder = scratch + "plugin-" + (variant.empty() ? "alone" : variant);
    fs::create_directories(folder);
    // copy_file throws if the target exists, so each variant can be copied once per test.
    fs::copy_file(velt_test::PluginLoader::BuiltPlugin("tessera"), folder + "/libtessera.so");
    if (!variant.empty())
        fs::copy_file(BuildLib() + "/lib" + variant + ".so", folder + "/libMasterRD.so");
    return folder + "/libtessera.so";
}

std::string TesseraTest::Status(DLLDriver* device) {
    return velt_test::StatusValue(device, "Value");
}

bool TesseraTest::WaitStatus(DLLDriver* device, const std::string& value, Ms wait) {
    return WaitUntil([&] { return Status(device) == value; }, wait);
}

std::string TesseraTest::DebugText() {
    std::ifstream in(scratch + "debug.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int TesseraTest::CountDebug(const std::string& text) {
    const std::string all = DebugText();
    int n = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Only the answers passed in are included; the other sources are read in full at the time of the
// call.
std::string TesseraTest::Outputs(const std::vector<Response>& answers) {
    std::string all = DebugText();
    for (const std::string& line : host.LogLines()) all += line + "\n";
    for (const auto& e : host.Events())
        all += e.name + "=" + e.value.value_or("") + e.body.value_or("") + "\n";
    for (const Response& r : answers)
        for (const auto& v : r.params) all += v.name + "=" + v.bytes + "\n";
    return all;
}

}  // namespace tessera_test
