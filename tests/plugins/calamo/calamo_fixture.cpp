/*
 * Gives each test a freshly loaded plug-in and checks afterwards that nothing of it remains. SetUp
 * makes the scratch folder and loads the plug-in on one host shared by the whole process;
 * StartDevice stores settings on that host, then creates the device. Call sends through Send and
 * waits for the answer. TearDown unloads the plug-in before comparing the host's allocation count
 * with the one SetUp took.
 */
#include "calamo_fixture.h"

#include <stdlib.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace calamo_test {

// Never deleted, so it outlives every test and static destruction at exit.
velt_test::RecordingHost& Host() {
    static velt_test::RecordingHost* host = new velt_test::RecordingHost();
    return *host;
}

void CalamoTest::SetUp() {
    allocationsBefore = Host().OutstandingAllocations();
    Host().ClearLog();
    std::string pattern = (fs::temp_directory_path() / "calamo-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name; on failure
    // dir stays empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern + "/";
    plugin = std::make_unique<velt_test::PluginLoader>(
        velt_test::PluginLoader::BuiltPlugin("calamo"), Host());
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    ASSERT_TRUE(plugin->HasFinish());
}

void CalamoTest::TearDown() {
    // TearDown also runs after a SetUp that failed or skipped, when plugin may be null.
    if (plugin && plugin->Loaded()) {
        EXPECT_EQ(plugin->Finish(), 0);  // again when the test called it: the same answer
        EXPECT_TRUE(plugin->Unload());
        // The library is really gone, and with it every driver and every value it held.
        EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(plugin->Path()));
        EXPECT_EQ(Host().OutstandingAllocations(), allocationsBefore);
        EXPECT_EQ(Host().ForeignFrees(), 0);
    }
    EXPECT_EQ(Host().EventCount(), 0u);  // the card writer raises no events
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

DLLDriver* CalamoTest::StartDevice(const Settings& settings) {
    const int id = nextId++;
    std::string name = "Calamo" + std::to_string(id) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The id comes before the test name, so cutting to 63 characters keeps device names within a
    // test distinct.
    name = name.substr(0, 63);
    for (const auto& [key, value] : settings) {
        if (const int* n = std::get_if<int>(&value))
            Host().PutInt(name, key, *n);
        else
            Host().PutString(name, key, std::get<std::string>(value));
    }
    DLLDriver* driver = plugin->Init(name, id);
    EXPECT_NE(driver, nullptr);
    return driver;
}

void CalamoTest::Send(DLLDriver* device, const std::string& action,
                      const std::vector<Param>& params) {
    VECTOR_PARAMETERS request;
    for (const Param& p : params) {
        if (p.binary) {
            // The explicit length lets a template contain zero bytes.
            PARAMETER value(p.name.c_str(), p.bytes.data(), static_cast<int>(p.bytes.size()));
            request.Add(&value);
        } else {
            PARAMETER value(p.name.c_str(), std::string(p.bytes).c_str());
            // A text may hold any byte but NUL; its length counts the NUL.
            request.Add(&value);
        }
    }
    device->invoke(action.c_str(), request);
}

int CalamoTest::Call(DLLDriver* device, const std::string& action,
                     const std::vector<Param>& params) {
    Send(device, action, params);
    velt_test::Response answer;
    if (!velt_test::Collect(device, answer, velt_test::Ms(20000))) return -1;
    EXPECT_EQ(answer.action, action);
    EXPECT_TRUE(answer.params.empty());
    return answer.code;
}

}  // namespace calamo_test
