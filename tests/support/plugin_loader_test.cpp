// The plug-in loader of plug-in tests, driving the scripted test plug-in.
#include "plugin_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "velt/errcode.h"

using namespace velt_test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kScripted = PluginLoader::BuiltPlugin("scripted");

// Takes one device through its whole life. The host entries set what each action answers, and the
// end of the inner block runs the loader's destructor before the closing checks.
TEST(PluginLoader, DrivesADeviceThroughExportsAndSlots) {
    RecordingHost host;
    host.PutString("dev", "SerialNumber", "SN-7");
    host.PutString("dev", "action.Read.params", "Card=1234;Who=it's <me>");
    // Hex 00FF arrives as the two bytes 0x00 and 0xFF, in a parameter of type 1.
    host.PutString("dev", "action.Read.hex", "Raw=00FF");
    host.PutInt("dev", "action.Fail.code", ERR_OPERATION_FAILURE);
    host.PutInt("dev", "action.Echo.echo", 1);
    {
        PluginLoader plugin(kScripted, host);
        ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
        EXPECT_TRUE(plugin.HasFinish());
        EXPECT_TRUE(plugin.HasNotify());
        EXPECT_EQ(plugin.Path(), kScripted);

        DLLDriver* dev = plugin.Init("dev", 321);
        // An ASSERT, because the lines below call through the pointer.
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->getDeviceId(), 321);
        EXPECT_STREQ(dev->getDeviceSN(), "SN-7");
        std::vector<Value> info = plugin.Info();
        ASSERT_FALSE(info.empty());
        EXPECT_EQ(info[0].name, "Version");
        EXPECT_EQ(info[0].bytes, "1.2.0.0");

        Response r = Call(dev, "Read");
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.action, "Read");
        EXPECT_EQ(r.code, 0);
        ASSERT_EQ(r.params.size(), 3u);  // in the device's order, with their types
        // The expected Raw value needs its explicit length of 2; as a C string it would end at its
        // first byte.
        EXPECT_EQ(Texts(r.params),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Card", "1234"}, {"Who", "it's <me>"}, {"Raw", std::string("\0\xFF", 2)}}));
        EXPECT_EQ(r.params[0].type, 0);
        EXPECT_FALSE(r.params[0].missingNul);
        EXPECT_EQ(r.params[2].type, 1);
        // Compares addresses: Find returns the element itself, not a copy.
        EXPECT_EQ(r.Find("Raw"), &r.params[2]);
        EXPECT_EQ(r.Find("Nope"), nullptr);

        // B goes before A to show that the order of the request is kept and not sorted.
        r = Call(dev, "Echo", {{"B", "2"}, {"A", "1"}});
        EXPECT_EQ(Texts(r.params),
                  (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "1"}}));
        r = Call(dev, "Fail");
        EXPECT_EQ(r.code, ERR_OPERATION_FAILURE);
        EXPECT_TRUE(r.params.empty());

        EXPECT_EQ(StatusValue(dev, "Value"), "Ready");
        // Depends on the Fail call above having set the last error.
        EXPECT_EQ(StatusValue(dev, "LastError"), std::to_string(ERR_OPERATION_FAILURE));
        EXPECT_EQ(StatusValue(dev, "NoSuchValue"), "<none>");
        EXPECT_EQ(Status(dev).front().name, "Value");
        // Left to the destructor: finish, then unload.
    }
    EXPECT_EQ(host.LogCount("Scripted dev: fin 0"), 1);
    EXPECT_FALSE(PluginLoader::IsLoaded(kScripted));
    // Counted after the unload, so memory given back by finish is already included.
    EXPECT_EQ(host.OutstandingAllocations(), 0);
    EXPECT_EQ(host.ForeignFrees(), 0);
}

TEST(PluginLoader, CollectWaitsAsLongAsAskedAndNoLonger) {
    RecordingHost host;
    // The answer is held back for 400 ms, so a wait of 50 ms has to miss it. The bound of 350
    // leaves a slow machine 300 ms of slack and still ends before the answer is due.
    host.PutInt("dev", "action.Slow.delay", 400);
    PluginLoader plugin(kScripted, host);
    ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
    DLLDriver* dev = plugin.Init("dev", 100);
    ASSERT_TRUE(Invoke(dev, "Slow"));
    Response r;
    auto t0 = Clock::now();
    EXPECT_FALSE(Collect(dev, r, std::chrono::milliseconds(50)));
    auto waited = Clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::milliseconds(350));
    EXPECT_FALSE(r.received);
    // The wait that timed out must not lose the answer. The 10 s are an upper limit; Collect
    // returns as soon as the answer is there.
    ASSERT_TRUE(Collect(dev, r, std::chrono::milliseconds(10000)));
    EXPECT_EQ(r.action, "Slow");
    EXPECT_EQ(plugin.Finish(), 0);
    EXPECT_TRUE(plugin.Unload());
    // With the handle gone, the destructor has neither finish nor dlclose left to do.
    EXPECT_FALSE(PluginLoader::IsLoaded(kScripted));
}

TEST(PluginLoader, ReportsWhatKeepsALibraryFromLoading) {
    RecordingHost host;
    PluginLoader missing("/nonexistent/libnothing.so", host);
    EXPECT_FALSE(missing.Loaded());
    EXPECT_NE(missing.Error().find("libnothing.so"), std::string::npos) << missing.Error();
    // Without a handle the methods give fallback values instead of calling through null pointers.
    EXPECT_EQ(missing.Finish(), -1);
    EXPECT_EQ(missing.Init("dev", 100), nullptr);
    EXPECT_TRUE(missing.Info().empty());

    PluginLoader notAPlugin("libm.so.6", host);  // loads, but exports no init
    EXPECT_FALSE(notAPlugin.Loaded());
    // The library did open, so the handle is set although Loaded() is false, and the destructor
    // still closes it.
    EXPECT_NE(notAPlugin.Error().find("init"), std::string::npos) << notAPlugin.Error();

    PluginLoader noFinish(PluginLoader::BuiltPlugin("scripted_nofinish"), host);
    // A missing finish is no load error; it shows in HasFinish and in the -1 below.
    EXPECT_TRUE(noFinish.Loaded()) << noFinish.Error();
    EXPECT_FALSE(noFinish.HasFinish());
    EXPECT_EQ(noFinish.Finish(), -1);
}

// The test program's own values come from the host of the newest live loader.
TEST(PluginLoader, TestProgramHeapFollowsTheNewestLoader) {
    // Declared outside the blocks, so the hosts outlive their loaders and can be checked at the
    // end.
    RecordingHost first, second;
    {
        PluginLoader a(kScripted, first);
        { PARAMETER p("x", "1"); }
        EXPECT_EQ(first.TotalAllocations(), 1);
        {
            PluginLoader b(kScripted, second);
            // Declared after b and so destroyed before it: the value goes back to second while
            // that host is still the newest.
            PARAMETER p("y", "2");
            EXPECT_EQ(second.TotalAllocations(), 1);
            EXPECT_EQ(second.OutstandingAllocations(), 1);
        }
        { PARAMETER p("z", "3"); }
        // One allocation for x and one for z; y was counted by second.
        EXPECT_EQ(first.TotalAllocations(), 2);
    }
    { PARAMETER p("w", "4"); }  // no loader: the program's own heap
    // With no loader left, w came from malloc and changes neither count.
    EXPECT_EQ(first.TotalAllocations(), 2);
    EXPECT_EQ(second.TotalAllocations(), 1);
    for (RecordingHost* h : {&first, &second}) {
        // No foreign frees means that the blocks went back to the host that gave them.
        EXPECT_EQ(h->OutstandingAllocations(), 0);
        EXPECT_EQ(h->ForeignFrees(), 0);
    }
}

TEST(PluginLoaderValues, TellATextWithoutItsNul) {
    RecordingHost host;
    // The loader makes host the heap for the values below. They are declared after it, so they are
    // freed before it leaves the list.
    PluginLoader plugin(kScripted, host);
    VECTOR_PARAMETERS list;
    PARAMETER whole("whole", "abc");
    PARAMETER cut("cut", "abc");
    // The NUL is still in the data, but Values looks at data[2], finds 'c' and reports it as
    // missing.
    cut.length = 3;  // its NUL left out of the length
    PARAMETER bytes("bytes", "\0\1", 2);
    list.Add(&whole);
    list.Add(&cut);
    list.Add(&bytes);
    std::vector<Value> values = Values(list);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].bytes, "abc");
    EXPECT_FALSE(values[0].missingNul);
    EXPECT_EQ(values[1].bytes, "abc");
    EXPECT_TRUE(values[1].missingNul);
    EXPECT_EQ(values[2].bytes, std::string("\0\1", 2));
    // The NUL check applies to texts alone, so bytes ending in 0x01 are not flagged.
    EXPECT_FALSE(values[2].missingNul);
}

}  // namespace
