#pragma once
// A reader plug-in (Transpo or Lowband) loaded through dlopen on a RecordingHost, with its
// reader simulated on a COM port of a ports folder where every other COM port points
// nowhere. Long timers run at 1/20 (VELT_TIME_SCALE=0.05): reconnects every 250 ms,
// attempts 100 ms apart.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin_loader.h"
#include "reader_bench.h"
#include "recording_host.h"

namespace reader_test {

using Ms = std::chrono::milliseconds;

class ReaderDeviceTest : public ::testing::Test {
  protected:
    static constexpr const char* kDevice = "Reader1";
    static constexpr int kDeviceId = 100;

    void SetUp() override;
    void TearDown() override;

    // The simulated reader at its rate on COM<com>.
    void StartReader(frame_reader::Dialect dialect, int rate, int com);
    // Loads the plug-in and starts its device ("Reader1") with the settings put in Host().
    DLLDriver* StartDevice(const std::string& plugin);
    // Unloads the plug-in (finish, then dlclose) and checks it is gone.
    void UnloadPlugin();

    velt_test::RecordingHost& Host() { return *host; }
    ReaderBench& Bench() { return *bench; }
    frame_reader::ReaderModel& Model() { return bench->Model(); }
    void Switch(const char* name, bool on);

    // The status "Value" becomes `value` within the time.
    bool WaitStatus(const std::string& value, int timeoutMs = 10000);
    std::string Status(const std::string& name) { return velt_test::StatusValue(device, name); }
    velt_test::Response Call(const std::string& action, const velt_test::Params& params = {},
                             int timeoutMs = 20000) {
        return velt_test::Call(device, action, params, Ms(timeoutMs));
    }
    bool Collect(velt_test::Response& out, int timeoutMs) {
        return velt_test::Collect(device, out, Ms(timeoutMs));
    }
    // The device answers nothing within the time.
    bool NoAnswer(int timeoutMs);
    size_t EventCount(const std::string& name) const;

    std::unique_ptr<velt_test::RecordingHost> host;
    std::unique_ptr<ReaderBench> bench;
    std::unique_ptr<velt_test::PluginLoader> plugin;
    DLLDriver* device = nullptr;
};

}  // namespace reader_test
