#pragma once
// The built document-folder plug-in, loaded as the server loads it on a recording host,
// with a scratch folder per test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin_loader.h"

namespace folium_test {

// The one host of the test program; the test's own parameter values live in it as well,
// as the server's do in the server's heap.
velt_test::RecordingHost& Host();

using Value = velt_test::Value;
using Answer = velt_test::Response;
using Params = velt_test::Params;

class FoliumTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts one device of the loaded library whose "path" setting is `path` (none when
    // `withPath` is false).
    DLLDriver* StartDevice(const std::string& path, bool withPath = true);
    // Invokes an action on a device and waits for its answer (at most a few seconds).
    Answer Call(DLLDriver* device, const std::string& action, const Params& params = {});
    // Invokes ReadDocument and returns the document id it answers ("" with its code when
    // it answers without one).
    std::string ReadId(DLLDriver* device, int* code = nullptr);

    // Scratch folder of the test, ending in "/".
    const std::string& Dir() const { return dir; }
    std::string Write(const std::string& name, const std::string& bytes);
    bool Exists(const std::string& name) const;

    std::unique_ptr<velt_test::PluginLoader> plugin;

  private:
    std::string dir;
    int nextId = 100;
    int allocationsBefore = 0;
};

std::string ReadFile(const std::string& path);
std::string Cdata(const std::string& text);

}  // namespace folium_test
