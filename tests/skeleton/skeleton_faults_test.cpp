// The skeleton's worker against faults in device code, its operation pause and its wake
// hook. The skeleton is linked into this program with devices of the test's own, whose
// every step the test decides.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver_skeleton.h"
#include "fault_log.h"
#include "recording_host.h"
#include "velt/errcode.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// One host for the whole program: parameter buffers go through the host of the last
// device built, so it must outlive every one of them.
velt_test::RecordingHost& Host() {
    static velt_test::RecordingHost* const host = new velt_test::RecordingHost;
    return *host;
}

int CountLog(const std::string& part) {
    int n = 0;
    for (const std::string& line : Host().LogLines())
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// A device whose worker steps are the test's functions (set before Start). Without a
// process step it idles: it answers every request with 0 and pauses.
class TestDevice : public CDriverSkeleton {
  public:
    explicit TestDevice(const char* name, int id = 100) : CDriverSkeleton(&Host(), id, name) {}
    ~TestDevice() override { Stop(); }

    void Start() { StartWorker(); }
    // Stops the worker and waits for it (before the device's own parts are gone).
    bool Stop(int ms = 5000) {
        RequestStop();
        return WaitWorker(ms);
    }

    int getStatus(VECTOR_PARAMETERS& status) override {
        AddTextParameter(status, "Value", "Ready");
        return 1;
    }
    void getErrorDescription(char* textOut, int, const wchar_t*) override { textOut[0] = '\0'; }
    bool Ready() override { return true; }

    void inicio(int index) override {
        indexes.push_back(index);
        ++inicioCalls;
        if (onInicio) onInicio(inicioCalls);
    }
    void readConfig() override {
        ++readConfigCalls;
        if (onReadConfig) onReadConfig(readConfigCalls);
        configured = true;
    }
    void process() override {
        if (!configured) processBeforeConfig = true;
        ++processCalls;
        if (onProcess) {
            onProcess(*this);
            return;
        }
        VECTOR_PARAMETERS params;
        if (waitRequest(params, true)) {
            setResponse(lstEmptyParameters, 0);
            return;
        }
        Pause(1000);
    }
    void fin(int) override {
        ++finCalls;
        if (onFin) onFin();
    }

    std::function<void(int call)> onInicio, onReadConfig;
    std::function<void(TestDevice&)> onProcess;
    std::function<void()> onFin;
    std::atomic<int> inicioCalls{0}, readConfigCalls{0}, processCalls{0}, finCalls{0};
    std::atomic<bool> configured{false}, processBeforeConfig{false};
    std::vector<int> indexes;  // worker only until the worker ends
};

void Invoke(DLLDriver& d, const char* action) {
    VECTOR_PARAMETERS none;
    d.invoke(action, none);
}

struct Answer {
    bool got = false;
    std::string action;
    int code = -1;
    Clock::time_point at;
};

// Waits for the device's next response (the skeleton's own blocking wait); a device that
// gives none in time is stopped, which ends the wait.
Answer Await(TestDevice& d, Ms timeout = Ms(5000)) {
    auto wait = std::async(std::launch::async, [&] {
        Answer a;
        char action[64] = {};
        VECTOR_PARAMETERS params;
        a.got = d.getResponse(action, params, a.code, false);
        a.action = action;
        a.at = Clock::now();
        return a;
    });
    if (wait.wait_for(timeout) != std::future_status::ready) d.RequestStop();
    return wait.get();
}

struct Odd {};  // thrown by a device: not a std::exception, not a code

class SkeletonFaults : public ::testing::Test {
  protected:
    void SetUp() override { Host().ClearLog(); }
};

TEST_F(SkeletonFaults, AFaultInProcessFailsTheRequestTakenThenTheDeviceGoesOn) {
    struct Case {
        const char* device;
        std::function<void()> fault;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"Text", [] { throw std::runtime_error("bad card"); },
         "Device Text: process failed: bad card"},
        {"Number", [] { throw 1010; },
         std::string("Device Number: process failed: error 1010 (") + GetErrorText(1010) + ")"},
        {"Code", [] { throw ERR_NO_CARD; },
         std::string("Device Code: process failed: error 1008 (") + GetErrorText(1008) + ")"},
        {"Odd", [] { throw Odd(); }, "Device Odd: process failed: unknown exception"},
    };
    // The devices run side by side, each on its own worker, and note when they threw and
    // when they took their next request.
    struct Times {
        Clock::time_point thrown, taken;
    };
    std::vector<Times> times(cases.size());
    std::vector<std::unique_ptr<TestDevice>> devices;
    for (size_t i = 0; i < cases.size(); ++i) {
        devices.emplace_back(new TestDevice(cases[i].device));
        std::function<void()> fault = cases[i].fault;
        Times* t = &times[i];
        devices.back()->onProcess = [fault, t](TestDevice& d) {
            VECTOR_PARAMETERS params;
            if (!d.waitRequest(params, true)) {
                d.Pause(1000);
                return;
            }
            if (strcmp(d.RequestName(), "Fail") == 0) {
                t->thrown = Clock::now();
                fault();
            }
            t->taken = Clock::now();
            d.setResponse(lstEmptyParameters, 0);
        };
        devices.back()->Start();
        Invoke(*devices.back(), "Fail");
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].device);
        TestDevice& d = *devices[i];
        Answer failed = Await(d);
        ASSERT_TRUE(failed.got);
        EXPECT_EQ(failed.action, "Fail");
        EXPECT_EQ(failed.code, ERR_OPERATION_FAILURE);
        EXPECT_EQ(CountLog(cases[i].line), 1);
        // After its pause the device takes the next request as usual.
        Invoke(d, "Read");
        Answer read = Await(d);
        ASSERT_TRUE(read.got);
        EXPECT_EQ(read.action, "Read");
        EXPECT_EQ(read.code, 0);
        EXPECT_GE(times[i].taken - times[i].thrown, Ms(1000));
    }
    for (const Case& c : cases) EXPECT_EQ(CountLog(std::string("Device ") + c.device), 1);
}

TEST_F(SkeletonFaults, AFaultWithoutARequestTakenAnswersNothing) {
    TestDevice d("Idle");
    std::atomic<bool> thrown{false};
    d.onProcess = [&](TestDevice& self) {
        if (!thrown.exchange(true)) throw std::runtime_error("glitch");
        VECTOR_PARAMETERS params;
        if (self.waitRequest(params, true))
            self.setResponse(lstEmptyParameters, 0);
        else
            self.Pause(1000);
    };
    d.Start();
    ASSERT_TRUE(Host().WaitForLog("Device Idle: process failed: glitch", Ms(5000)));
    // A request arriving during the pause waits for the device and gets its own answer.
    Invoke(d, "Read");
    Answer a = Await(d);
    EXPECT_TRUE(a.got);
    EXPECT_EQ(a.action, "Read");
    EXPECT_EQ(a.code, 0);
}

TEST_F(SkeletonFaults, StopEndsThePauseAfterAFaultAndFinStillRuns) {
    TestDevice d("Broken");
    d.onProcess = [](TestDevice&) { throw std::runtime_error("always"); };
    d.Start();
    ASSERT_TRUE(Host().WaitForLog("Device Broken: process failed: always", Ms(5000)));
    d.RequestStop();
    EXPECT_TRUE(d.WaitWorker(700));  // well before the second's pause is over
    EXPECT_EQ(d.processCalls, 1);
    EXPECT_EQ(d.finCalls, 1);
}

TEST_F(SkeletonFaults, InicioAndReadConfigAreRetriedUntilTheyPass) {
    TestDevice d("Slow");
    d.onInicio = [](int call) {
        if (call == 1) throw std::runtime_error("no reader yet");
    };
    d.onReadConfig = [](int call) {
        if (call == 1) throw std::runtime_error("settings locked");
    };
    d.Start();
    Invoke(d, "Read");
    Answer a = Await(d, Ms(8000));
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(d.inicioCalls, 2);
    EXPECT_EQ(d.readConfigCalls, 2);
    EXPECT_FALSE(d.processBeforeConfig);
    EXPECT_EQ(CountLog("Device Slow: inicio failed: no reader yet"), 1);
    EXPECT_EQ(CountLog("Device Slow: readConfig failed: settings locked"), 1);
    ASSERT_TRUE(d.Stop());
    // Both tries of inicio had the same thread index.
    ASSERT_EQ(d.indexes.size(), 2u);
    EXPECT_EQ(d.indexes[0], d.indexes[1]);
    EXPECT_EQ(d.finCalls, 1);
}

TEST_F(SkeletonFaults, StopWhileInicioKeepsFailingSkipsTheRestButFin) {
    TestDevice d("Dead");
    d.onInicio = [](int) { throw std::runtime_error("gone"); };
    d.Start();
    ASSERT_TRUE(Host().WaitForLog("Device Dead: inicio failed: gone", Ms(5000)));
    d.RequestStop();
    EXPECT_TRUE(d.WaitWorker(700));
    EXPECT_EQ(d.readConfigCalls, 0);
    EXPECT_EQ(d.processCalls, 0);
    EXPECT_EQ(d.finCalls, 1);
}

TEST_F(SkeletonFaults, AThrowingFinIsLoggedAndTheWorkerEnds) {
    int before = iActiveThreads.load();
    TestDevice d("Fin");
    d.onFin = [] { throw std::logic_error("fin broke"); };
    d.Start();
    ASSERT_TRUE(d.Stop());
    EXPECT_TRUE(Host().HasLogContaining("Device Fin: fin failed: fin broke"));
    EXPECT_EQ(iActiveThreads.load(), before);
}

// The worker carries its device's name (cut to what the system keeps), so that ps, top and
// the benchmark tell the workers apart from the server's own threads.
TEST_F(SkeletonFaults, TheWorkerThreadIsNamedAfterItsDevice) {
    struct Case {
        const char* device;
        const char* thread;
    } cases[] = {{"Fol1", "dev Fol1"}, {"AVeryLongDeviceName", "dev AVeryLongDe"}};
    for (const Case& c : cases) {
        TestDevice d(c.device);
        std::promise<std::string> seen;
        d.onInicio = [&](int) {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            seen.set_value(name);
        };
        d.Start();
        auto named = seen.get_future();
        ASSERT_EQ(named.wait_for(Ms(5000)), std::future_status::ready);
        EXPECT_EQ(named.get(), c.thread);
    }
}

TEST(FaultLogTest, ARepeatedFaultIsWrittenAtMostOnceASecondWithItsCount) {
    FaultLog log;
    const auto t0 = Clock::now();
    struct Step {
        int atMs;
        const char* text;
        const char* line;
    };
    const Step steps[] = {
        {0, "A", "A"},               // first time: written
        {10, "A", ""},               // again within the second: counted only
        {999, "A", ""},              //
        {1000, "A", "A (4 times)"},  // a second after the last line: with the count
        {1500, "A", ""},             //
        {1600, "B", "B"},            // another fault: written at once, a new count
        {1700, "A", "A"},            // and the first one again starts over
        {2700, "A", "A (2 times)"},  //
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.atMs);
        EXPECT_EQ(log.Note(s.text, t0 + Ms(s.atMs)), s.line);
    }
}

// --- operation pause ---

class OperationPauseTest : public SkeletonFaults {
  protected:
    void SetUp() override {
        SkeletonFaults::SetUp();
        // The device never takes requests itself, nor does it idle with Pause: the test
        // does both, as the device would.
        d.onProcess = [](TestDevice& self) { self.OperationPause(1000); };
        d.Start();
    }
    TestDevice d{"Pacer"};
};

TEST_F(OperationPauseTest, RequestsDoNotEndIt) {
    std::atomic<bool> done{false};
    std::thread client([&] {
        auto end = Clock::now() + Ms(3000);
        while (!done && Clock::now() < end) Invoke(d, "Read");
    });
    auto start = Clock::now();
    bool whole = d.OperationPause(300);
    auto took = Clock::now() - start;
    done = true;
    client.join();
    EXPECT_TRUE(whole);
    EXPECT_GE(took, Ms(300));
    // The requests still cut the next idle pause short.
    EXPECT_FALSE(d.Pause(5000));
}

TEST_F(OperationPauseTest, CancelEndsItOnlyWhenAsked) {
    Invoke(d, "Read");
    VECTOR_PARAMETERS params;
    ASSERT_TRUE(d.waitRequest(params, true));
    std::thread canceller([&] { Invoke(d, ""); });
    auto start = Clock::now();
    bool whole = d.OperationPause(5000, true);
    canceller.join();
    EXPECT_FALSE(whole);
    EXPECT_LT(Clock::now() - start, Ms(4000));
    ASSERT_TRUE(d.bCancelCommand);
    // The flag raised: a pause that ends on cancel ends at once, another one runs its time.
    EXPECT_FALSE(d.OperationPause(5000, true));
    start = Clock::now();
    EXPECT_TRUE(d.OperationPause(200));
    EXPECT_GE(Clock::now() - start, Ms(200));
}

TEST_F(OperationPauseTest, StopEndsIt) {
    std::thread stopper([&] { d.RequestStop(); });
    auto start = Clock::now();
    bool whole = d.OperationPause(5000);
    stopper.join();
    EXPECT_FALSE(whole);
    EXPECT_LT(Clock::now() - start, Ms(4000));
    EXPECT_FALSE(d.OperationPause(5000));  // stopped: ends at once
}

// --- wake hook ---

class WakeHookTest : public SkeletonFaults {
  protected:
    void SetUp() override {
        SkeletonFaults::SetUp();
        d.onProcess = [](TestDevice& self) { self.Pause(1000); };
        d.SetWakeHook([this] { ++calls; });
        d.Start();
    }
    std::atomic<int> calls{0};
    TestDevice d{"Hooked"};
};

TEST_F(WakeHookTest, CalledForARequestACancelAndTheStop) {
    VECTOR_PARAMETERS params;
    struct Step {
        const char* what;
        std::function<void()> act;
        int calls;  // expected count afterwards
    };
    const std::vector<Step> steps = {
        {"cancel with nothing pending", [&] { Invoke(d, ""); }, 0},
        {"a request", [&] { Invoke(d, "Read"); }, 1},
        {"withdrawing a request not taken", [&] { Invoke(d, ""); }, 1},
        {"a request again", [&] { Invoke(d, "Read"); }, 2},
        {"a request replacing it", [&] { Invoke(d, "Write"); }, 3},
        {"the device takes it", [&] { ASSERT_TRUE(d.waitRequest(params, true)); }, 3},
        {"cancel of the request taken", [&] { Invoke(d, ""); }, 4},
        {"answering it", [&] { d.setResponse(lstEmptyParameters, 0); }, 4},
        {"the stop", [&] { d.RequestStop(); }, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        EXPECT_EQ(calls, s.calls);
    }
}

TEST_F(WakeHookTest, RunsOutsideTheDriversLock) {
    // The hook takes the driver's lock on another thread: that only works when the thread
    // calling the hook does not hold it.
    std::atomic<int> free{0}, blocked{0};
    d.SetWakeHook([&] {
        auto other =
            std::async(std::launch::async, [&] { std::lock_guard<std::mutex> g(d.csDriver); });
        (other.wait_for(Ms(2000)) == std::future_status::ready ? free : blocked)++;
    });
    Invoke(d, "Read");
    VECTOR_PARAMETERS params;
    ASSERT_TRUE(d.waitRequest(params, true));
    Invoke(d, "");
    d.RequestStop();
    d.SetWakeHook(nullptr);
    EXPECT_EQ(free, 3);
    EXPECT_EQ(blocked, 0);
}

TEST_F(WakeHookTest, WakesADeviceBlockedInALibraryCall) {
    // A device waiting inside a "library" that only a cancel call of that library ends.
    struct Library {
        std::mutex m;
        std::condition_variable cv;
        bool cancelled = false;
        void Wait(Ms ms) {
            std::unique_lock<std::mutex> l(m);
            cv.wait_for(l, ms, [&] { return cancelled; });
            cancelled = false;
        }
        void Cancel() {
            std::lock_guard<std::mutex> g(m);
            cancelled = true;
            cv.notify_all();
        }
    };
    auto library = std::make_shared<Library>();
    TestDevice blocked("Blocked", 101);
    blocked.onProcess = [library](TestDevice& self) {
        VECTOR_PARAMETERS params;
        if (self.waitRequest(params, true)) {
            self.setResponse(lstEmptyParameters, 0);
            return;
        }
        library->Wait(Ms(20000));
    };
    blocked.SetWakeHook([library] { library->Cancel(); });
    blocked.Start();
    for (int i = 0; i < 3; ++i) {
        auto start = Clock::now();
        Invoke(blocked, "Read");
        Answer a = Await(blocked, Ms(10000));
        ASSERT_TRUE(a.got);
        EXPECT_LT(a.at - start, Ms(5000));
    }
    auto start = Clock::now();
    EXPECT_TRUE(blocked.Stop(10000));
    EXPECT_LT(Clock::now() - start, Ms(5000));
}

TEST_F(WakeHookTest, AReplacedHookNeverRunsAgain) {
    // Clients invoke and cancel without pause while the device replaces its hook again and
    // again; a hook that was replaced must not be running or run afterwards.
    struct Generation {
        std::atomic<bool> retired{false};
        std::atomic<int> calls{0}, lateCalls{0};
    };
    std::vector<std::unique_ptr<Generation>> generations;
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; !done && i < 100000; ++i) Invoke(d, i % 2 ? "" : "Read");
        });
    }
    // Replacing goes on until the hooks have been called often enough (or time is up).
    int called = 0;
    auto end = Clock::now() + Ms(5000);
    while (called < 20000 && Clock::now() < end) {
        generations.emplace_back(new Generation);
        Generation* now = generations.back().get();
        d.SetWakeHook([now] {
            if (now->retired) ++now->lateCalls;
            ++now->calls;
        });
        if (generations.size() > 1) {
            Generation& old = *generations[generations.size() - 2];
            old.retired = true;
            called += old.calls;
        }
    }
    d.SetWakeHook(nullptr);
    generations.back()->retired = true;
    done = true;
    for (std::thread& t : clients) t.join();
    int late = 0;
    for (const auto& g : generations) late += g->lateCalls;
    EXPECT_GE(called, 1000);
    EXPECT_EQ(late, 0);
}

TEST_F(WakeHookTest, TheDestructorNoLongerCallsIt) {
    std::atomic<int> destroyedCalls{0};
    {
        TestDevice gone("Gone", 102);
        gone.SetWakeHook([&] { ++destroyedCalls; });
        gone.Start();
        Invoke(gone, "Read");
        ASSERT_TRUE(Await(gone).got);
        EXPECT_EQ(destroyedCalls, 1);
        // Deleting the device (its own destructor stops it first here) ...
        gone.SetWakeHook([&] { destroyedCalls += 100; });
    }
    // ... calls the hook once for that stop, never from the skeleton's destructor.
    EXPECT_EQ(destroyedCalls, 101);
}

}  // namespace
