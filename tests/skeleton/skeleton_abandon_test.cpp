// A worker that does not stop in time is left running and its library stays loaded.
// In its own program: the library it pins stays loaded until the process ends.
#include <gtest/gtest.h>

#include <thread>

#include "plugin_loader.h"

using namespace velt_test;
using Clock = std::chrono::steady_clock;

TEST(SkeletonAbandon, StuckWorkerIsLeftRunningAndItsLibraryPinned) {
    // Never destroyed: the stuck worker is never joined and still logs when it ends.
    static velt_test::RecordingHost* const hostObject = new velt_test::RecordingHost;
    velt_test::RecordingHost& host = *hostObject;
    host.PutInt("dev", "StopWaitMs", 150);
    host.PutInt("dev", "action.Hang.hang", 6000);
    const std::string library = PluginLoader::BuiltPlugin("scripted");
    PluginLoader plugin(library, host);
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    DLLDriver* d = plugin.Init("dev", 100);
    Invoke(d, "Hang");
    // Taken: the worker is inside the stuck call.
    ASSERT_TRUE(WaitUntil([&] { return StatusValue(d, "Waiting") == "0"; }, Ms(10000)));
    EXPECT_EQ(StatusValue(d, "Pending"), "1");

    auto t0 = Clock::now();
    EXPECT_EQ(plugin.Finish(), 0);
    EXPECT_LT(Clock::now() - t0, Ms(3000));  // bounded wait, not the stuck call's length
    EXPECT_TRUE(host.HasLogContaining("Device dev: worker thread still running"));
    EXPECT_FALSE(host.HasLogContaining("fin 0"));

    plugin.Unload();
    EXPECT_TRUE(PluginLoader::IsLoaded(library));  // pinned: the worker still runs in it
    // The worker ends by itself later, in code that is still there.
    EXPECT_TRUE(host.WaitForLog("fin 0", Ms(20000)));
}
