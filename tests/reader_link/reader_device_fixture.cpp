/*
 * Runs a reader plug-in against a simulated reader and checks that unloading it leaves nothing
 * behind. StartReader comes before anything that uses the model, and StartDevice loads the module
 * on the host made in SetUp. TearDown goes the other way: plug-in, then bench, then host, because
 * the unload checks still read the host's counters.
 */
#include "reader_device_fixture.h"

#include <stdlib.h>

namespace reader_test {

void ReaderDeviceTest::SetUp() {
    // Read once by each loaded module.
    setenv("VELT_TIME_SCALE", "0.05", 1);
    host = std::make_unique<velt_test::RecordingHost>();
}

void ReaderDeviceTest::TearDown() {
    UnloadPlugin();
    bench.reset();
    host.reset();
}

void ReaderDeviceTest::StartReader(frame_reader::Dialect dialect, int rate, int com) {
    bench = std::make_unique<ReaderBench>(dialect, rate, com);
    ASSERT_TRUE(bench->Started()) << bench->Sim().Error();
}

DLLDriver* ReaderDeviceTest::StartDevice(const std::string& name) {
    plugin = std::make_unique<velt_test::PluginLoader>(velt_test::PluginLoader::BuiltPlugin(name),
                                                       *host);
    EXPECT_TRUE(plugin->Loaded()) << plugin->Error();
    // EXPECT_TRUE does not leave the function, so a failed load has to return here before Init.
    if (!plugin->Loaded()) return nullptr;
    device = plugin->Init(kDevice, kDeviceId);
    return device;
}

void ReaderDeviceTest::UnloadPlugin() {
    if (!plugin) return;
    // The path is copied because the check after Unload needs it. With plugin reset, a second call
    // returns at once, so a test may unload by itself before TearDown.
    const std::string path = plugin->Path();
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_TRUE(plugin->Unload());
    EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(path));
    plugin.reset();
    device = nullptr;
    EXPECT_EQ(host->OutstandingAllocations(), 0);
    EXPECT_EQ(host->ForeignFrees(), 0);
}

void ReaderDeviceTest::Switch(const char* name, bool on) {
    // Starts from the current switches so that the others keep their state.
    frame_reader::Switches s = Model().GetSwitches();
    ASSERT_TRUE(frame_reader::SetSwitchByName(s, name, on)) << name;
    Model().SetSwitches(s);
}

bool ReaderDeviceTest::WaitStatus(const std::string& value, int timeoutMs) {
    return velt_test::WaitUntil([&] { return Status("Value") == value; }, Ms(timeoutMs));
}

bool ReaderDeviceTest::NoAnswer(int timeoutMs) {
    velt_test::Response r;
    return !Collect(r, timeoutMs);
}

size_t ReaderDeviceTest::EventCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& e : host->Events())
        if (e.name == name) ++n;
    return n;
}

}  // namespace reader_test
