#pragma once
// The built Tessera plug-in loaded as the server loads it, on a recording host, with the
// stand-in reader module library beside it, told what to do through its command export.
// Long timers run at 1/100 (VELT_TIME_SCALE) unless a test asks otherwise.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin_loader.h"
#include "recording_host.h"
#include "standin.h"

namespace tessera_test {

using velt_test::Call;
using velt_test::Collect;
using velt_test::Invoke;
using velt_test::Ms;
using velt_test::Params;
using velt_test::Response;
using velt_test::WaitUntil;

// The installation's keys of the tests.
extern const std::map<std::string, std::string> kKeys;
extern const char kUid[];  // the DESFire card of most tests

class TesseraTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Loads a plug-in library (the built one unless `path` is given); the time scale and the
    // debug output file are set for it first.
    void Load(const std::string& path = std::string(), const char* timeScale = "0.01");
    // Puts the device's settings (Puerto 1 and the keys, then `extra`; a value "-" leaves
    // that setting out) and builds it.
    DLLDriver* Device(const std::map<std::string, std::string>& extra = {},
                      const std::string& name = "Tessera1", int id = 100);
    // The built plug-in with one device, waited for until it is ready.
    DLLDriver* ReadyDevice(const std::map<std::string, std::string>& extra = {},
                           const char* timeScale = "0.01");
    // A folder holding a copy of the plug-in and, when given, of the stand-in variant
    // lib<variant>.so as libMasterRD.so; returns the path of the plug-in copy.
    std::string PluginCopy(const std::string& variant);

    std::string Sim(const std::string& line) { return lib.Sim(line); }
    std::string Dump(const std::string& uid = kUid) { return Sim("dump " + uid); }
    std::string Status(DLLDriver* device);
    bool WaitStatus(DLLDriver* device, const std::string& value, Ms wait = Ms(10000));
    // Everything the plug-in wrote to its debugger output so far.
    std::string DebugText();
    int CountDebug(const std::string& text);
    // Every text the plug-in gave out: debug output, log lines, events and answers so far.
    std::string Outputs(const std::vector<Response>& answers);

    velt_test::RecordingHost host;
    std::unique_ptr<velt_test::PluginLoader> plugin;
    StandIn lib;
    std::string scratch;  // a folder of the test, ending in "/"
};

// The parameters of an answer by name.
std::map<std::string, std::string> Values(const Response& r);

}  // namespace tessera_test
