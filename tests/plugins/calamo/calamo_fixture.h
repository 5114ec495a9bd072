#pragma once
// The built card-writer plug-in, loaded as the server loads it on a recording host, with a
// scratch folder per test.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "plugin_loader.h"
#include "test_files.h"

namespace calamo_test {

velt_test::RecordingHost& Host();

// One request parameter: a text (sent with its NUL) or raw bytes.
struct Param {
    std::string name;
    std::string bytes;
    bool binary = false;
};
inline Param Text(const std::string& name, const std::string& value) {
    return {name, value, false};
}
inline Param Bytes(const std::string& name, const std::string& value) {
    return {name, value, true};
}
// A template of n bytes, each of value b.
inline Param Template(int slot, size_t n, char b) {
    return Bytes("Template" + std::to_string(slot), std::string(n, b));
}

using Setting = std::variant<int, std::string>;
using Settings = std::map<std::string, Setting>;

class CalamoTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts one device with these settings.
    DLLDriver* StartDevice(const Settings& settings);
    // Invokes an action and waits for its answer; the answer's code (-1 when none came in
    // time). Calamo answers without parameters.
    int Call(DLLDriver* device, const std::string& action, const std::vector<Param>& params = {});
    // Invokes an action without waiting for the answer.
    void Send(DLLDriver* device, const std::string& action, const std::vector<Param>& params);

    const std::string& Dir() const { return dir; }  // ends in "/"

    std::unique_ptr<velt_test::PluginLoader> plugin;

  private:
    std::string dir;
    int nextId = 100;
    int allocationsBefore = 0;
};

}  // namespace calamo_test
