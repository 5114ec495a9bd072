#pragma once
// A fingerprint plug-in (by default the test device on the fingerprint kit,
// libfingerprint_probe.so), loaded the way the server loads a plug-in, against a recording
// host. Each test starts its own devices. Long timers run at the time scale 0.02 unless the
// test's fixture gives another.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin_loader.h"

namespace fingerprint_test {

using velt_test::Ms;
using velt_test::Response;

// One request parameter: a text, or bytes (binary).
struct Arg {
    std::string name;
    std::string value;
    bool binary = false;
};
Arg TextArg(const std::string& name, const std::string& value);
Arg BinArg(const std::string& name, const std::string& value);

// The names of an answer's parameters, in order; the bytes of one ("<none>" when absent).
std::vector<std::string> Names(const Response& r);
std::string Value(const Response& r, const std::string& name);

// The 384-byte template and the 6 x 4 image the test device gives for finger k.
std::string TemplateOf(int finger);
std::string ImageOf(int finger);

class FingerprintTest : public ::testing::Test {
  protected:
    explicit FingerprintTest(std::string pluginTarget = "fingerprint_probe",
                             double timeScale = 0.02)
        : target(std::move(pluginTarget)), scale(timeScale) {}
    void SetUp() override;
    void TearDown() override;

    // Starts a device of the test device's library with these settings and waits until it
    // is ready (unless told not to).
    DLLDriver* Start(const std::vector<std::pair<std::string, int>>& settings = {},
                     bool waitReady = true);
    const std::string& Name(DLLDriver* device) const;
    // Finishes and unloads the library, as at the end of a test (with the same checks), and
    // loads it again: no device started before runs on into what follows.
    void Reload();

    bool Send(DLLDriver* device, const std::string& action, const std::vector<Arg>& args = {});
    // Sends and waits for the answer (received is false when none came).
    Response Call(DLLDriver* device, const std::string& action, const std::vector<Arg>& args = {});
    // The next answer.
    Response Next(DLLDriver* device);

    void Set(DLLDriver* device, const std::string& key, int value);
    int Count(DLLDriver* device, const std::string& key) const;
    std::string SettingText(DLLDriver* device, const std::string& key) const;
    // Names of the device's events so far, in order.
    std::vector<std::string> Events(DLLDriver* device) const;
    // Waits until the device raised the event n times.
    bool WaitEvent(DLLDriver* device, const std::string& name, size_t n = 1) const;
    bool WaitStatus(DLLDriver* device, const std::string& value) const;

    velt_test::RecordingHost host;
    std::unique_ptr<velt_test::PluginLoader> plugin;

  private:
    std::string target;
    double scale;  // VELT_TIME_SCALE, set before the plug-in loads
    std::vector<std::pair<DLLDriver*, std::string>> devices;
    int nextId = 100;
};

}  // namespace fingerprint_test
