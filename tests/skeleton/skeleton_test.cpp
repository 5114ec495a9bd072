// The skeleton's hand-over, stop and unload, through the scripted plug-in loaded the way
// the server loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "plugin_loader.h"
#include "velt/errcode.h"

using namespace velt_test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kScripted = PluginLoader::BuiltPlugin("scripted");
const std::string kScriptedOld = PluginLoader::BuiltPlugin("scripted_old");
const std::string kScriptedNoFinish = PluginLoader::BuiltPlugin("scripted_nofinish");
const std::string kScriptedInitFail = PluginLoader::BuiltPlugin("scripted_initfail");

// Each test writes settings into the host, starts one or more devices that read them, then drives
// the returned driver and checks status values, responses and the host's log. Settings for a
// device go in before its Start. GoogleTest builds a new fixture for each test, so no host
// settings or log lines carry over.
class Skeleton : public ::testing::Test {
  protected:
    // Runs after a failed ASSERT too. The reset must come first: the counts are final only once
    // the library has stopped its workers and gone. For a test that already reset the plug-in it
    // does nothing.
    void TearDown() override {
        plugin.reset();  // finishes and unloads
        // Every buffer that crossed the boundary went back through the host.
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        EXPECT_EQ(host.ForeignFrees(), 0);
    }
    // The new loader is constructed before the assignment destroys the old one, so a test that
    // loads repeatedly resets plugin first. The ASSERT returns from Load only; the calling test
    // carries on.
    void Load(const std::string& path = kScripted) {
        plugin = std::make_unique<PluginLoader>(path, host);
        ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    }
    // Loads the default build only when nothing is loaded yet, so a test wanting another build
    // calls Load first. Further calls add devices to the same library. Init may throw an int error
    // code, which passes straight through.
    DLLDriver* Start(const char* name, int id = 100) {
        if (!plugin) Load();
        return plugin->Init(name, id);
    }
    void Script(const char* device, const std::string& key, const std::string& value) {
        host.PutString(device, key, value);
    }
    void Script(const char* device, const std::string& key, int value) {
        host.PutInt(device, key, value);
    }
    // True once the device has picked the request up and is still working on it: Pending stays 1
    // while Waiting drops to 0. Use it only with an action that has a long delay; a quick one
    // could be answered before the poll sees that state, and the wait would then run out.
    bool Taken(DLLDriver* d) {
        return WaitUntil(
            [&] { return StatusValue(d, "Pending") == "1" && StatusValue(d, "Waiting") == "0"; },
            Ms(10000));
    }

    // Must stay declared before plugin. Members are destroyed in reverse order, so the host
    // outlives the library that calls into it.
    velt_test::RecordingHost host;
    std::unique_ptr<PluginLoader> plugin;
};

// Byte i holds i modulo 256, so zero bytes recur every 256 and a copy that stops at a terminator
// shows up as a short value. For n = 70000 the last byte is 69999 & 0xFF = 111.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
    return s;
}

// Printable counterpart of Pattern, repeating A to Z. For n = 5000 the last character is index
// 4999, 4999 % 26 = 7, an 'H'.
std::string Letters(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
    return s;
}

TEST_F(Skeleton, HandsOverRequestsAndResponsesAsScripted) {
    // Semicolons separate the parameters and the first field of each is its name. "Empty=" must
    // arrive as a parameter with an empty value, not be left out.
    Script("dev", "action.Read.params", "Card=1234;Quote=it's <b> & co;Empty=");
    // Decodes to four bytes starting with zero, which is why the expected string below is built
    // with an explicit length of 4; without it the string would end up empty.
    Script("dev", "action.Photo.hex", "Img=00FF7F80");
    Script("dev", "action.Photo.bytes", "Big=70000");
    Script("dev", "action.Photo.text", "Long=5000");
    Script("dev", "action.Fail.code", 1008);
    Script("dev", "action.Echo.echo", 1);
    // After C++ unescaping the script reads x\;y\\z. The backslash shields the separator and
    // itself, so one parameter with the value x;y\z comes out instead of two.
    Script("dev", "action.Semi.params", "A=x\\;y\\\\z");
    DLLDriver* d = Start("dev");

    // One row per request, all sent to the same driver in turn. The types map checks only the
    // names it lists: 1 for the hex and bytes values, 0 for text. "Nope" has no script at all and
    // so must yield ERR_UNKNOWN_COMMAND.
    struct Case {
        const char* action;
        Params sent;
        int code;
        std::map<std::string, std::string> expected;
        std::map<std::string, int> types;
    };
    const Case cases[] = {
        {"Read", {}, 0, {{"Card", "1234"}, {"Quote", "it's <b> & co"}, {"Empty", ""}}, {}},
        {"Photo",
         {},
         0,
         {{"Img", std::string("\x00\xFF\x7F\x80", 4)},
          {"Big", Pattern(70000)},
          {"Long", Letters(5000)}},
         {{"Img", 1}, {"Big", 1}, {"Long", 0}}},
        {"Fail", {{"x", "1"}}, 1008, {}, {}},
        {"Echo", {{"Token", "t-42"}, {"Odd", "'<&>"}}, 0, {{"Token", "t-42"}, {"Odd", "'<&>"}}, {}},
        {"Semi", {}, 0, {{"A", "x;y\\z"}}, {}},
        {"Nope", {{"x", "1"}}, ERR_UNKNOWN_COMMAND, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Invoke(d, c.action, c.sent);
        Response r;
        ASSERT_TRUE(Collect(d, r, Ms(10000)));
        EXPECT_EQ(r.action, c.action);
        EXPECT_EQ(r.code, c.code);
        // Compares the whole map, so a surplus parameter fails as surely as a missing one.
        EXPECT_EQ(r.ByName(), c.expected);
        for (const auto& t : c.types) {
            // Stops the test here because the next line dereferences the result.
            ASSERT_NE(r.Find(t.first), nullptr) << t.first;
            EXPECT_EQ(r.Find(t.first)->type, t.second) << t.first;
        }
    }
}

TEST_F(Skeleton, IdleDriverIgnoresCancelAndHasNothingToHandOver) {
    DLLDriver* d = Start("dev");
    // An empty action name is the cancel request. With nothing pending it must not leave the
    // Cancel flag raised, where it could hit the next request.
    Invoke(d, "");
    EXPECT_EQ(StatusValue(d, "Pending"), "0");
    EXPECT_EQ(StatusValue(d, "Cancel"), "0");

    // With noWait and nothing ready: false at once, out arguments untouched.
    char action[64] = "keep";
    // The values 77, "keep" and the marker parameter are there to be recognised afterwards: any
    // write to an out argument on the false path changes one of them.
    int code = 77;
    VECTOR_PARAMETERS out;
    PARAMETER marker("marker", "m");
    out.Add(&marker);
    auto t0 = Clock::now();
    EXPECT_FALSE(d->getResponse(action, out, code, true));
    EXPECT_LT(Clock::now() - t0, Ms(1000));
    EXPECT_STREQ(action, "keep");
    EXPECT_EQ(code, 77);
    EXPECT_EQ(Texts(Values(out)),
              (std::vector<std::pair<std::string, std::string>>{{"marker", "m"}}));
}

TEST_F(Skeleton, CancelWithdrawsARequestNotYetTaken) {
    // "Slow" runs to its end whatever happens; "Read" waits behind it, untaken.
    Script("dev", "action.Slow.delay", 400);
    // Not cancelable, so Slow holds the device for its full 400 ms and Read has to stay in the
    // slot untaken.
    Script("dev", "action.Slow.cancelable", 0);
    Script("dev", "action.Slow.code", 1006);
    Script("dev", "action.Read.params", "Card=1");
    DLLDriver* d = Start("dev");
    Invoke(d, "Slow");
    ASSERT_TRUE(Taken(d));
    Invoke(d, "Read");  // replaces Slow, not taken while Slow runs
    EXPECT_EQ(StatusValue(d, "Waiting"), "1");
    Invoke(d, "");  // cancel: Read is withdrawn
    EXPECT_EQ(StatusValue(d, "Pending"), "0");
    EXPECT_EQ(StatusValue(d, "Waiting"), "0");

    // Slow finishes but was replaced: nothing is answered at all.
    Response r;
    // The 900 ms window outlasts Slow's 400 ms delay, so a wrongly delivered answer would still be
    // caught.
    EXPECT_FALSE(Collect(d, r, Ms(900))) << r.action;
    // Slow ran to its end and Read was never started, so the device had nothing to abandon.
    EXPECT_EQ(host.LogCount("abandoned"), 0);

    // The withdrawal must leave the slot usable: the same action sent again is taken and answered.
    Invoke(d, "Read");
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    EXPECT_EQ(r.action, "Read");
    EXPECT_EQ(r.ByName()["Card"], "1");
}

TEST_F(Skeleton, CancelAfterTakeAbandonsTheRequestForGood) {
    // Six times longer than the 10 s waits below, so reaching Ready in time can only mean that the
    // delay was cut short.
    Script("dev", "action.Slow.delay", 60000);
    Script("dev", "action.Read.code", 0);
    DLLDriver* d = Start("dev");
    Invoke(d, "Slow");
    ASSERT_TRUE(Taken(d));
    Invoke(d, "");
    // The device gives it up and goes back to ready; the slot no longer reads busy.
    ASSERT_TRUE(WaitUntil([&] { return StatusValue(d, "Value") == "Ready"; }, Ms(10000)));
    EXPECT_EQ(StatusValue(d, "Pending"), "0");
    // It is not taken a second time (the abort must not let the operation run anyway).
    Response r;
    EXPECT_FALSE(Collect(d, r, Ms(400))) << r.action;
    // Exactly one entry: a second take of the same request would be abandoned again or answered.
    EXPECT_EQ(host.LogCount("abandoned Slow"), 1);
    EXPECT_EQ(StatusValue(d, "Cancel"), "0");

    Invoke(d, "Read");
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    EXPECT_EQ(r.action, "Read");
    EXPECT_EQ(r.code, 0);
}

TEST_F(Skeleton, CancelledRequestThatStillFinishesIsDelivered) {
    // Long enough for the Cancel and Pending checks to run while the device is still busy, yet
    // well inside the 10 s allowed for the answer.
    Script("dev", "action.Slow.delay", 2000);
    Script("dev", "action.Slow.cancelable", 0);
    Script("dev", "action.Slow.code", 1006);
    Script("dev", "action.Slow.params", "Who=slow");
    DLLDriver* d = Start("dev");
    Invoke(d, "Slow");
    ASSERT_TRUE(Taken(d));
    Invoke(d, "");
    // A request already taken cannot be withdrawn; the cancel only raises a flag, and this action
    // ignores it.
    EXPECT_EQ(StatusValue(d, "Cancel"), "1");
    EXPECT_EQ(StatusValue(d, "Pending"), "1");  // keeps its name while the device works
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    EXPECT_EQ(r.action, "Slow");
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(r.ByName()["Who"], "slow");
    // Delivering the answer must lower the flag, or the next request would start out cancelled.
    EXPECT_EQ(StatusValue(d, "Cancel"), "0");
}

TEST_F(Skeleton, ReplacementIsAnsweredOnlyUnderItsOwnName) {
    for (int cancelable : {0, 1}) {
        SCOPED_TRACE(cancelable);
        // Both rounds run in the same loaded library, so each needs its own device name and id.
        std::string dev = "dev" + std::to_string(cancelable);
        // With cancelable 0, Slow ends by itself after 300 ms and its answer must be dropped. With
        // 1 it would take 60 s, so Fast arriving within 10 s shows that Slow was aborted.
        Script(dev.c_str(), "action.Slow.delay", cancelable ? 60000 : 300);
        Script(dev.c_str(), "action.Slow.cancelable", cancelable);
        Script(dev.c_str(), "action.Slow.code", 1006);
        Script(dev.c_str(), "action.Slow.params", "Who=slow");
        Script(dev.c_str(), "action.Fast.params", "Who=fast");
        DLLDriver* d = Start(dev.c_str(), 100 + cancelable);
        Invoke(d, "Slow");
        ASSERT_TRUE(Taken(d));
        auto t0 = Clock::now();
        Invoke(d, "Fast");
        std::vector<Response> got;
        Response r;
        // The first wait is generous; the loop after it then looks for strays. An answer from Slow
        // would make the count 2.
        if (Collect(d, r, Ms(10000))) got.push_back(r);
        while (Collect(d, r, Ms(900))) got.push_back(r);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].action, "Fast");
        EXPECT_EQ(got[0].code, 0);
        EXPECT_EQ(got[0].ByName()["Who"], "fast");
        // A device that heeds the cancel flag starts on the new request at once.
        if (cancelable) {
            EXPECT_LT(Clock::now() - t0, Ms(30000));
        }
    }
}

TEST_F(Skeleton, FinishStopsADriverWithAPendingRequest) {
    Script("dev", "action.Slow.delay", 60000);
    DLLDriver* d = Start("dev");
    Invoke(d, "Slow");
    ASSERT_TRUE(Taken(d));
    // A blocking collector is released by the stop.
    auto waiter = std::async(std::launch::async, [d] {
        // The out arguments are locals of the collecting thread, so nothing is shared with the
        // test body but the driver.
        char action[64] = {};
        VECTOR_PARAMETERS out;
        int code = 0;
        return d->getResponse(action, out, code, false);
    });
    auto t0 = Clock::now();
    // Nothing guarantees that the collector is already blocking at this point. Either order must
    // end in false: a waiting call is woken, a later one finds the driver stopped.
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_LT(Clock::now() - t0, Ms(5000));
    // Checked before get(), which has no time limit. The future comes from std::async, so its
    // destructor also waits for the thread, and a collector that is not released hangs the test
    // even after this assertion fails.
    ASSERT_EQ(waiter.wait_for(Ms(5000)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_EQ(host.LogCount("fin 0"), 1);
}

TEST_F(Skeleton, StoppedDriverHandsNothingOverButStillAnswersItsQueries) {
    Script("dev", "action.Read.params", "Card=1");
    Script("dev", "SerialNumber", "SN-1");
    DLLDriver* d = Start("dev", 321);
    Invoke(d, "Read");
    // Waits for the answer without collecting it, so a response is ready when the stop comes and
    // must still be withheld.
    ASSERT_TRUE(WaitUntil([&] { return StatusValue(d, "Pending") == "0"; }, Ms(10000)));
    plugin->Finish();
    // The blocking form matters as much as the other: on a stopped driver no answer will come to
    // wake it.
    for (bool noWait : {true, false}) {
        char action[64] = "keep";
        VECTOR_PARAMETERS out;
        int code = 5;
        auto t0 = Clock::now();
        EXPECT_FALSE(d->getResponse(action, out, code, noWait));
        EXPECT_LT(Clock::now() - t0, Ms(1000));
        EXPECT_STREQ(action, "keep");
    }
    // The driver object has to outlive Finish; it may be used until the library is unloaded.
    EXPECT_STREQ(d->getDeviceSN(), "SN-1");
    EXPECT_STREQ(d->getDeviceName(), "dev");
    EXPECT_EQ(d->getDeviceId(), 321);
    EXPECT_TRUE(d->Ready());
}

TEST_F(Skeleton, UncollectedResponseWaitsForWhoeverAsksUntilReplaced) {
    Script("dev", "action.One.params", "N=1");
    Script("dev", "action.Two.params", "N=2");
    DLLDriver* d = Start("dev");
    auto answered = [&] { return StatusValue(d, "Pending") == "0"; };
    Invoke(d, "One");
    ASSERT_TRUE(WaitUntil(answered, Ms(10000)));
    std::this_thread::sleep_for(Ms(50));
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(100)));  // still there, handed to the next caller
    EXPECT_EQ(r.action, "One");
    // Leaves a second answer to One uncollected, so that Two's answer has something to replace.
    Invoke(d, "One");
    ASSERT_TRUE(WaitUntil(answered, Ms(10000)));
    Invoke(d, "Two");
    ASSERT_TRUE(WaitUntil(answered, Ms(10000)));
    ASSERT_TRUE(Collect(d, r, Ms(100)));  // the later answer replaced the first one
    EXPECT_EQ(r.action, "Two");
    EXPECT_EQ(r.ByName()["N"], "2");
    // There is one place for a response, not a queue: One's answer must not turn up behind Two's.
    EXPECT_FALSE(Collect(d, r, Ms(50)));
}

TEST_F(Skeleton, NewRequestDropsAnEarlierUncollectedResponse) {
    Script("dev", "action.One.params", "N=1");
    Script("dev", "action.Two.params", "N=2");
    // Opens a gap between the request and its answer. The 100 ms collect below falls into it,
    // where One's leftover would show if it had been kept.
    Script("dev", "action.Two.delay", 300);
    DLLDriver* d = Start("dev");
    auto answered = [&] { return StatusValue(d, "Pending") == "0"; };
    Invoke(d, "One");
    ASSERT_TRUE(WaitUntil(answered, Ms(10000)));
    Invoke(d, "Two");  // whoever collects now awaits Two, never One's leftover
    Response r;
    EXPECT_FALSE(Collect(d, r, Ms(100)));
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    EXPECT_EQ(r.action, "Two");
    EXPECT_EQ(r.ByName()["N"], "2");
}

TEST_F(Skeleton, FinishStopsEveryDriverOfTheLibrary) {
    for (const char* dev : {"a", "b"}) {
        Script(dev, "action.Read.params", std::string("From=") + dev);
        Script(dev, "action.Slow.delay", 60000);
    }
    DLLDriver* a = Start("a", 100);
    DLLDriver* b = Start("b", 101);
    for (DLLDriver* d : {a, b}) {
        Invoke(d, "Read");
        Response r;
        ASSERT_TRUE(Collect(d, r, Ms(10000)));
        // Each device was scripted with its own name as the answer, so mixed-up drivers or
        // settings are noticed.
        EXPECT_EQ(r.ByName()["From"], d->getDeviceName());
        Invoke(d, "Slow");
    }
    ASSERT_TRUE(Taken(a));
    ASSERT_TRUE(Taken(b));
    // The log lines carry the worker's index. Two devices in one library must get 0 and 1.
    EXPECT_TRUE(host.WaitForLog("inicio 0", Ms(5000)));
    EXPECT_TRUE(host.WaitForLog("inicio 1", Ms(5000)));
    auto t0 = Clock::now();
    plugin->Finish();
    EXPECT_LT(Clock::now() - t0, Ms(5000));
    // Each device closes down exactly once, and below each worker index ends exactly once.
    EXPECT_EQ(host.LogCount("Scripted a: fin"), 1);
    EXPECT_EQ(host.LogCount("Scripted b: fin"), 1);
    EXPECT_EQ(host.LogCount(": fin 1"), 1);
    EXPECT_EQ(host.LogCount(": fin 0"), 1);
    for (DLLDriver* d : {a, b}) {
        char action[64];
        VECTOR_PARAMETERS out;
        int code;
        EXPECT_FALSE(d->getResponse(action, out, code, false));
    }
}

TEST_F(Skeleton, UnloadAfterFinishIsImmediateAndAReloadStartsFresh) {
    Script("dev", "action.Read.code", 0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        DLLDriver* d = Start("dev");
        Invoke(d, "Read");
        Response r;
        ASSERT_TRUE(Collect(d, r, Ms(10000)));
        // Stopping is done outside the timed part, so the limit below measures the unload alone.
        plugin->Finish();
        auto t0 = Clock::now();
        plugin.reset();
        EXPECT_LT(Clock::now() - t0, Ms(2000));
        EXPECT_FALSE(PluginLoader::IsLoaded(kScripted));
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        // The library's counters start again from zero.
        EXPECT_EQ(host.LogCount("inicio 0"), round + 1);
        // The log is not cleared between rounds, so index 0 has been logged once, then twice.
        // Index 1 would appear if the counter survived the reload.
        EXPECT_EQ(host.LogCount("inicio 1"), 0);
    }
}

TEST_F(Skeleton, UnloadWithoutFinishStillStopsTheWorkers) {
    Script("dev", "action.Slow.delay", 60000);
    DLLDriver* d = Start("dev");
    Invoke(d, "Slow");
    ASSERT_TRUE(Taken(d));
    auto t0 = Clock::now();
    // No Finish beforehand: the unload itself must stop the worker, which is in the middle of a 60
    // s action. The driver pointer is dead from here on.
    plugin->Unload();
    EXPECT_LT(Clock::now() - t0, Ms(5000));
    EXPECT_FALSE(PluginLoader::IsLoaded(kScripted));
    EXPECT_EQ(host.LogCount("fin 0"), 1);
}

TEST_F(Skeleton, RequestsArePickedUpAndAnsweredWithoutPolling) {
    Script("dev", "action.Ping.code", 0);
    DLLDriver* d = Start("dev");
    std::this_thread::sleep_for(Ms(50));  // the device is idle in its pause
    std::vector<double> ms;
    for (int i = 0; i < 150; ++i) {
        auto t0 = Clock::now();
        Invoke(d, "Ping");
        char action[64];
        VECTOR_PARAMETERS out;
        int code = -1;
        ASSERT_TRUE(d->getResponse(action, out, code, false));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        ASSERT_STREQ(action, "Ping");
        // Back-to-back requests may find the device still awake. The pause after every tenth lets
        // it go idle, so waking it is measured as well.
        if (i % 10 == 0) std::this_thread::sleep_for(Ms(15));  // let it fall idle again
    }
    // Puts the median at index 75 of 150 without a full sort. A few slow rounds on a busy machine
    // do not move it, as they would an average.
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    EXPECT_LT(ms[ms.size() / 2], 20.0);

    // Requests and the stop cut the idle pause short, however long it is.
    host.PutInt("sleepy", "idle", 60000);
    host.PutInt("sleepy", "action.Ping.code", 0);
    DLLDriver* sleepy = Start("sleepy", 101);
    std::this_thread::sleep_for(Ms(50));
    auto t0 = Clock::now();
    Invoke(sleepy, "Ping");
    Response r;
    ASSERT_TRUE(Collect(sleepy, r, Ms(5000)));
    // Gives the device time to fall back into its 60 s pause, so that Finish has to interrupt it.
    std::this_thread::sleep_for(Ms(50));
    plugin->Finish();
    EXPECT_LT(Clock::now() - t0, Ms(5000));
}

// Collects the ids passed to the notify callback. The callback may run on a different thread from
// the test, hence the mutex around ids and the condition variable to wait on.
struct NotifyLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> ids;
    // Static so that it can serve as a plain function pointer; the object travels through context
    // and must live as long as the registration.
    static void Record(void* context, int deviceId) {
        auto* self = static_cast<NotifyLog*>(context);
        std::lock_guard<std::mutex> g(self->m);
        self->ids.push_back(deviceId);
        self->cv.notify_all();
    }
};

TEST_F(Skeleton, HostIsNotifiedOfEveryResponse) {
    // Loaded explicitly because the callback is registered before the device is started.
    Load();
    NotifyLog log;
    ASSERT_TRUE(plugin->RegisterNotify(&NotifyLog::Record, &log));
    Script("dev", "action.Read.code", 0);
    DLLDriver* d = Start("dev", 123);
    Invoke(d, "Read");
    {
        // The predicate covers a notification that came before the wait began. The enclosing block
        // releases the mutex, which is locked again at the end of the test.
        std::unique_lock<std::mutex> l(log.m);
        ASSERT_TRUE(log.cv.wait_for(l, Ms(10000), [&] { return !log.ids.empty(); }));
        EXPECT_EQ(log.ids, std::vector<int>{123});
    }
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(100)));  // already there when the host was told
    // Unregisters the callback. This is also needed because log is a local and is gone before
    // TearDown stops the driver.
    plugin->RegisterNotify(nullptr, nullptr);
    Invoke(d, "Read");
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    std::lock_guard<std::mutex> g(log.m);
    EXPECT_EQ(log.ids.size(), 1u);
}

TEST_F(Skeleton, FullTableRefusesAFurtherDevice) {
    // Fills the table with d0 to d99 under ids 100 to 199; the next init is the 101st.
    for (int i = 0; i < 100; ++i) {
        char name[16];
        snprintf(name, sizeof name, "d%d", i);
        ASSERT_NE(Start(name, 100 + i), nullptr);
    }
    try {
        Start("extra", 500);
        ADD_FAILURE() << "init did not throw";
    } catch (int code) {
        EXPECT_EQ(code, ERR_OPERATION_FAILURE);
    }
    plugin->Finish();
    EXPECT_EQ(host.LogCount(": fin "), 100);
    // The refused device must leave no trace in the log, and above exactly the 100 accepted ones
    // are stopped.
    EXPECT_EQ(host.LogCount("extra"), 0);
}

TEST_F(Skeleton, InitThrowsTheDeviceCodeAfterRegistering) {
    struct Case {
        std::string path;
        int setting;  // "InitError", 0 = absent
        int expected;
    };
    const Case cases[] = {{kScriptedInitFail, 0, ERR_CRITICAL_LIBRARY},
                          {kScripted, ERR_OUT_OF_SERVICE, ERR_OUT_OF_SERVICE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The log counts below are per case, so lines from the previous one have to go.
        host.ClearLog();
        if (c.setting)
            Script("dev", "InitError", c.setting);
        else
            host.Erase("dev", "InitError");
        Load(c.path);
        try {
            Start("dev");
            ADD_FAILURE() << "init did not throw";
        } catch (int code) {
            EXPECT_EQ(code, c.expected);
        }
        // Registered: its worker runs until finish stops it.
        EXPECT_TRUE(host.WaitForLog("inicio 0", Ms(5000)));
        plugin->Finish();
        EXPECT_EQ(host.LogCount("fin 0"), 1);
        // Unloads before the next round's Load, which would otherwise construct the new loader
        // while the old one is still alive.
        plugin.reset();
    }
}

TEST_F(Skeleton, GetInfoReportsTheLibraryVersionAndTheDeviceTexts) {
    struct Case {
        std::string path;
        std::map<std::string, std::string> settings;
        // A vector rather than a map, so the order of the texts is checked too. "Operation" is
        // expected only where it is scripted.
        std::vector<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {kScripted,
         {},
         {{"Version", "1.2.0.0"}, {"Type", "Scripted"}, {"Tech", "TEST"}, {"Maker", "VELT"}}},
        {kScripted,
         {{"info.Type", "CardReader"},
          {"info.Tech", "RFID"},
          {"info.Maker", "Acme"},
          {"info.Operation", "Event"}},
         {{"Version", "1.2.0.0"},
          {"Type", "CardReader"},
          {"Tech", "RFID"},
          {"Maker", "Acme"},
          {"Operation", "Event"}}},
        {kScriptedOld,
         {},
         {{"Version", "1.1.1.0"}, {"Type", "Scripted"}, {"Tech", "TEST"}, {"Maker", "VELT"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // A new name each round: the host keeps the settings of earlier cases, and the third case
        // must not see the second one's.
        std::string dev = "dev" + std::to_string(n++);
        for (const auto& kv : c.settings) Script(dev.c_str(), kv.first, kv.second);
        Load(c.path);
        Start(dev.c_str());
        std::vector<Value> info = plugin->Info();
        for (const Value& v : info) EXPECT_EQ(v.type, 0) << v.name;
        EXPECT_EQ(Texts(info), c.expected);
        plugin->Finish();
        plugin.reset();
    }
}

TEST_F(Skeleton, LibraryExportsOnlyItsEntryPoints) {
    struct Case {
        std::string path;
        bool hasFinish;
    };
    for (const Case& c : {Case{kScripted, true}, Case{kScriptedNoFinish, false}}) {
        SCOPED_TRACE(c.path);
        // A local loader, destroyed at the end of each round, in place of the fixture's plugin. No
        // device is started; only the exported names matter.
        PluginLoader p(c.path, host);
        ASSERT_TRUE(p.Loaded()) << p.Error();  // init and getInfo
        EXPECT_TRUE(p.HasNotify());
        EXPECT_EQ(p.HasFinish(), c.hasFinish);
        // The skeleton's own objects and helpers (link names) stay inside the library.
        for (const char* hidden : {"_Z11ServerAllocm", "_Z10ServerFreePv", "lstCDriverSkeleton",
                                   "lstEmptyParameters", "iActiveThreads", "pServer",
                                   "_Z12CreateDriverP10VeltServeriPKc", "_Z12GetErrorTexti"})
            EXPECT_EQ(dlsym(p.Handle(), hidden), nullptr) << hidden;
    }
}

TEST_F(Skeleton, DeviceRaisesTheScriptedEvents) {
    Script("dev", "event.start", "CONNECTED");
    // Events are separated by semicolons, with the fields name|value|body. "E3||b3" has an empty
    // value field, which must be reported as no value. Backslashes shield both separators, so E4's
    // value is v|x;y.
    Script("dev", "action.Ev.event", "E1;E2|v1;E3||b3;E4|v\\|x\\;y|b<&'");
    // {n} is replaced by a running number. CONNECTED uses up 1, so the three ticks carry n2, n3
    // and n4.
    Script("dev", "event.periodic", "TICK|n{n}");
    Script("dev", "event.interval", 20);
    Script("dev", "event.count", 3);
    DLLDriver* d = Start("dev", 150);
    ASSERT_TRUE(host.WaitForEventCount(4, Ms(10000)));  // CONNECTED and three ticks
    // Over seven intervals of 20 ms, enough for a fourth tick to show if the count of 3 were
    // ignored.
    std::this_thread::sleep_for(Ms(150));               // and no more ticks
    Invoke(d, "Ev");
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    ASSERT_TRUE(host.WaitForEventCount(8, Ms(10000)));

    using Opt = std::optional<std::string>;
    // The optional fields keep an absent value apart from an empty one.
    struct Expected {
        const char* name;
        Opt value, body;
    };
    const Expected expected[] = {
        {"CONNECTED", {}, {}}, {"TICK", "n2", {}}, {"TICK", "n3", {}}, {"TICK", "n4", {}},
        {"E1", {}, {}},        {"E2", "v1", {}},   {"E3", {}, "b3"},   {"E4", "v|x;y", "b<&'"},
    };
    std::vector<velt_test::RecordedEvent> events = host.Events();
    // Must stop the test on a mismatch, since the loop indexes expected by the number of recorded
    // events.
    ASSERT_EQ(events.size(), 8u);
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].deviceId, 150);
        EXPECT_EQ(events[i].name, expected[i].name);
        EXPECT_EQ(events[i].value, expected[i].value);
        EXPECT_EQ(events[i].body, expected[i].body);
    }
}

}  // namespace
