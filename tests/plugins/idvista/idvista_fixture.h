#pragma once
// The built Idvista plug-in loaded as the server loads it, on a recording host, with our
// stand-in scanner library beside it; the stand-in is told what to do through its command
// export. Long timers run at 1/100 (VELT_TIME_SCALE) unless a test asks otherwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin_loader.h"
#include "recording_host.h"

namespace idvista_test {

using velt_test::Call;
using velt_test::Collect;
using velt_test::Invoke;
using velt_test::Ms;
using velt_test::Params;
using velt_test::Response;
using velt_test::WaitUntil;

// Where the build put things.
std::string BuildLib();   // the folder of libidvista.so and libICAR.so
std::string SampleDir();  // sim/icar/samples/
std::string PhotoDir();   // tests/plugins/idvista/photos/
std::string ReadFile(const std::string& path);

class IdvistaTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Whether the test loads the stand-in itself (to send it commands).
    virtual bool WithStandin() const { return true; }

    // Loads a plug-in library (the built one unless `path` is given). The time scale and
    // the debug output file are set for it first.
    void Load(const std::string& path = std::string(), const char* timeScale = "0.01");
    // Builds a device (ICAR_ACQ_DEVICE = acqDevice unless it is absent).
    DLLDriver* Device(const std::string& name, int id, int acqDevice = 18, bool withSetting = true);
    // A device whose first initialisation passed.
    DLLDriver* ReadyDevice();

    // One test command to the stand-in; fails the test unless it answers "OK...".
    std::string Sim(const std::string& line);
    std::vector<std::string> Calls();
    int Count(const std::string& call);
    // Waits until the stand-in was called n times (the worker may call it after it has
    // answered), then gives how many times it was called.
    int WaitCount(const std::string& call, int n, Ms wait = Ms(5000));
    // Queues a document: field text (written to a file) and an optional photo file.
    void QueueDocument(const std::string& text, const std::string& photo = std::string());

    std::string Status(DLLDriver* device);
    bool WaitStatus(DLLDriver* device, const std::string& value, Ms wait = Ms(5000));
    // The texts the plug-in wrote to its debugger output so far.
    std::vector<std::string> DebugTexts();
    int CountLog(const std::string& text);

    velt_test::RecordingHost host;
    std::unique_ptr<velt_test::PluginLoader> plugin;
    std::string scratch;  // a folder of the test, ending in "/"

  private:
    void* standin = nullptr;
    int (*simCommand)(const char*, char*, int) = nullptr;
    int documents = 0;
};

}  // namespace idvista_test
