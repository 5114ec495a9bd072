/*
 * Gives the test program its own registry file and trace log in a temporary folder, which is
 * removed when the program ends. That folder's path is the shared state from which both file paths
 * are built. A global test environment sets the paths before the first test, and fixtures then
 * call ResetRegistryAndLog to start each test with both emptied. The other helpers add device
 * keys, read the log back and poll for results that other threads produce.
 */
#include "host_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log_file.h"
#include "platform/registry.h"

namespace host_test {

const std::string& TempDir() {
    static const std::string dir = [] {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velt-host-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return dir;
}

void UseTempRegistryAndLog() {
    static bool done = false;
    if (done) return;
    done = true;
    setenv("VELT_REGISTRY", (TempDir() + "/registry.reg").c_str(), 1);
    reg::SetRegistryPath(TempDir() + "/registry.reg");
    theLog.SetPath((TempDir() + "/trace.log").c_str());
    theLog.SetTag("VELTDrv");
}

void ResetRegistryAndLog() {
    UseTempRegistryAndLog();
    reg::DeleteKey("SOFTWARE");
    std::remove((TempDir() + "/trace.log").c_str());
    // The log notices a deleted file only after a while: it opens the path anew now.
    theLog.SetPath((TempDir() + "/trace.log").c_str());
}

std::string ReadLog() {
    std::ifstream in(TempDir() + "/trace.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string DeviceKey(const std::string& device) {
    return "SOFTWARE\\VELT\\VELTDriver\\" + device;
}

void AddDevice(const std::string& device, const std::string& library) {
    // A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
    ASSERT_TRUE(reg::SetString(DeviceKey(device), "", library));
}

namespace {
// Removes the temporary folder when the program ends.
class Cleanup : public ::testing::Environment {
  public:
    void SetUp() override { UseTempRegistryAndLog(); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(TempDir(), ignored);
    }
};
::testing::Environment* const cleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);
}  // namespace

}  // namespace host_test

#include <chrono>
#include <thread>

namespace host_test {
bool WaitUntil(const std::function<bool()>& condition, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is checked at least once even with ms at 0,
    // and once more after the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace host_test
