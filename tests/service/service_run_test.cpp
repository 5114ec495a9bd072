// The service's run under a fake notify socket: start-up, the control codes carried by
// signals, the statuses reported and the events written.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "notify_listener.h"
#include "service/control_signals.h"
#include "service/service_events.h"
#include "service/service_notify.h"
#include "test_service.h"

namespace {

// A service that records what the control handler makes it do; its work is the base Run,
// which waits until the stop control.
class RecordingService : public CNTService {
  public:
    RecordingService() : CNTService("VELTDriver") { recorder.Attach(*this); }

    // The hook runs before the result is returned, so a test can act in the middle of the start,
    // even in one that is going to fail.
    bool OnInit() override {
        if (onInit) onInit();
        return initResult;
    }
    void OnStop() override { Record("stop"); }
    void OnPause() override { Record("pause"); }
    void OnContinue() override { Record("continue"); }
    void OnInterrogate() override { Record("interrogate"); }
    void OnShutdown() override { Record("shutdown"); }
    bool OnUserControl(uint32_t code) override {
        Record("user " + std::to_string(code));
        return userControlResult.load();
    }

    // Returns a copy made under the lock, since controls may be recorded on another thread while
    // the test reads.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    EventRecorder recorder;
    bool initResult = true;
    std::function<void()> onInit;
    // Atomic because a test changes it while the service runs; initResult and onInit are plain and
    // must be set before the dispatcher starts.
    std::atomic<bool> userControlResult{false};

  private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

class ServiceRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // As main does before any thread starts: the control signals reach the control
        // thread only.
        BlockControlSignals();
        // The test run may itself have been started by systemd and have inherited this variable,
        // which would make the service believe it was started as one.
        unsetenv("INVOCATION_ID");
    }
};

using Strings = std::vector<std::string>;
using Ids = std::vector<uint32_t>;

TEST_F(ServiceRun, ReadyThenStoppingOnTheStopSignal) {
    NotifyListener notify;
    RecordingService service;
    DispatcherRun run(service);

    // Next and not WaitForLine: this has to be the very first message.
    EXPECT_TRUE(HasLine(notify.Next(), "STATUS=Starting"));
    ASSERT_TRUE(notify.WaitForLine("READY=1"));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_EQ(service.Status().dwCurrentState, CNTService::SERVICE_RUNNING);

    // Sent to the whole process. With the signal blocked in the test's threads it waits for the
    // control thread; unblocked, its default action would end the test program.
    kill(getpid(), SIGTERM);
    // The lines are awaited in the order in which they are sent, because WaitForLine discards the
    // messages it reads on the way.
    EXPECT_TRUE(notify.WaitForLine("STOPPING=1"));
    bool started = false;
    ASSERT_TRUE(run.Finished(5000, &started));
    EXPECT_TRUE(started);
    EXPECT_TRUE(notify.WaitForLine("STATUS=Stopped"));
    EXPECT_EQ(service.Status().dwCurrentState, CNTService::SERVICE_STOPPED);
    EXPECT_FALSE(service.IsRunning());
    EXPECT_EQ(service.ExitStatus(), 0);
    EXPECT_EQ(service.Calls(), Strings{"stop"});

    auto events = service.recorder.Events();
    // The exact number matters: a start and a stop write one event each, 105 and 108.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, 105u);
    EXPECT_EQ(events[0].type, CNTService::EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].strings, Strings{"VELTDriver"});
    EXPECT_EQ(events[1].id, 108u);
    EXPECT_EQ(events[1].type, CNTService::EVENTLOG_INFORMATION_TYPE);
}

// Each control is answered by the status reported again, so the test knows when it has
// been handled. SIGHUP carries no control: it neither reports nor writes anything.
TEST_F(ServiceRun, SignalsCarryTheirControlCodes) {
    NotifyListener notify;
    RecordingService service;
    DispatcherRun run(service);
    ASSERT_TRUE(notify.WaitForLine("READY=1"));

    kill(getpid(), SIGHUP);
    kill(getpid(), SIGUSR1);  // user control 128, not handled: event 106
    EXPECT_TRUE(HasLine(notify.Next(), "READY=1"));
    // SIGHUP and SIGUSR1 were sent together and one report has been read; the silence now shows
    // that SIGHUP did not cause a second one.
    EXPECT_EQ(notify.Next(300), "");
    EXPECT_EQ(service.recorder.Ids(), (Ids{105, 106}));
    EXPECT_EQ(service.recorder.Events().back().type, CNTService::EVENTLOG_ERROR_TYPE);

    // The report for SIGUSR1 has been read by now, so the new result applies to the next signal
    // only.
    service.userControlResult = true;
    kill(getpid(), SIGUSR2);  // user control 129, handled: no event
    EXPECT_TRUE(HasLine(notify.Next(), "READY=1"));
    EXPECT_EQ(service.recorder.Ids(), (Ids{105, 106}));

    kill(getpid(), SIGPWR);  // shutdown: state and running flag unchanged
    // Kept in a variable because two checks need the same message and Next removes it from the
    // socket.
    std::string afterShutdown = notify.Next();
    EXPECT_TRUE(HasLine(afterShutdown, "READY=1"));
    EXPECT_FALSE(HasLine(afterShutdown, "STOPPING=1"));
    EXPECT_TRUE(service.IsRunning());

    kill(getpid(), SIGINT);  // stop
    EXPECT_TRUE(notify.WaitForLine("STOPPING=1"));
    bool started = false;
    ASSERT_TRUE(run.Finished(5000, &started));
    EXPECT_EQ(service.Calls(), (Strings{"user 128", "user 129", "shutdown", "stop"}));
    // 105 is the start, 106 the unhandled user control 128 and 108 the stop; user control 129 and
    // the shutdown add nothing.
    EXPECT_EQ(service.recorder.Ids(), (Ids{105, 106, 108}));
}

TEST_F(ServiceRun, ControlHandlerTable) {
    // 127 and 128 lie on either side of the border where user controls begin, and 255 is the
    // highest code tried. Below 128 a code without a handler writes event 106; from 128 on,
    // OnUserControl is asked and 106 follows only when it returns false.
    const struct {
        uint32_t code;
        bool userResult;
        const char* call;  // nullptr: no call
        bool event106;
    } cases[] = {
        {2, false, "pause", false},       {3, false, "continue", false},
        {4, false, "interrogate", false}, {5, false, "shutdown", false},
        {6, false, nullptr, true},        {127, false, nullptr, true},
        {128, false, "user 128", true},   {200, false, "user 200", true},
        {200, true, "user 200", false},   {255, true, "user 255", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        RecordingService service;
        service.userControlResult = c.userResult;
        // The handler is static and finds the service without being given one, so the object must
        // exist first. It is called directly, on this thread and with no dispatcher running; a new
        // service for each case starts with empty records.
        CNTService::ControlHandler(c.code);
        EXPECT_EQ(service.Calls(), c.call ? Strings{c.call} : Strings{});
        EXPECT_EQ(service.recorder.Ids(), c.event106 ? Ids{106} : Ids{});
        // None of these controls moves the state, which is still that of a service that has not
        // been started.
        EXPECT_EQ(service.Status().dwCurrentState, CNTService::SERVICE_STOPPED);
    }
}

TEST_F(ServiceRun, FailedInitReportsStoppedAndFailsTheExitStatus) {
    NotifyListener notify;
    RecordingService service;
    service.initResult = false;
    DispatcherRun run(service);
    bool started = false;
    ASSERT_TRUE(run.Finished(5000, &started));
    // True says only that the dispatcher took the service on; the failure of the start shows in
    // the exit status.
    EXPECT_TRUE(started);
    EXPECT_NE(service.ExitStatus(), 0);
    EXPECT_EQ(service.recorder.Ids(), Ids{104});
    EXPECT_EQ(service.recorder.Events()[0].type, CNTService::EVENTLOG_ERROR_TYPE);

    std::vector<std::string> messages;
    // The run is over, so its messages are already queued; they are collected until 200 ms pass
    // without one. The last one carries the final status.
    for (std::string m = notify.Next(500); !m.empty(); m = notify.Next(200)) messages.push_back(m);
    ASSERT_FALSE(messages.empty());
    for (const std::string& m : messages) EXPECT_FALSE(HasLine(m, "READY=1")) << m;
    EXPECT_TRUE(HasLine(messages.back(), "STATUS=Stopped after a failure"));
}

// A stop that arrives while the service is still starting is not lost: the service's work
// ends at once instead of waiting for a second stop.
TEST_F(ServiceRun, StopDuringStartEndsTheRun) {
    NotifyListener notify;
    RecordingService service;
    // Calling the handler from inside OnInit, rather than sending a signal, makes certain that the
    // stop comes before the start is complete.
    service.onInit = [] { CNTService::ControlHandler(CNTService::SERVICE_CONTROL_STOP); };
    DispatcherRun run(service);
    bool started = false;
    bool finished = run.Finished(3000, &started);
    // If the first stop was lost the run is still waiting. A second one ends it, so that the test
    // can finish and report the failure through the expectation on finished below.
    if (!finished) {
        CNTService::ControlHandler(CNTService::SERVICE_CONTROL_STOP);
        ASSERT_TRUE(run.Finished(10000, &started));
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(service.Calls(), Strings{"stop"});
    // The stop's event comes before the start's, because the stop was handled while OnInit was
    // still running.
    EXPECT_EQ(service.recorder.Ids(), (Ids{108, 105}));
}

// Without a descriptor left the control signals cannot be received: the service does not
// start, writes event 103 and fails its exit status.
TEST_F(ServiceRun, NoControlHandlerNoService) {
    NotifyListener notify;
    RecordingService service;
    bool initCalled = false;
    service.onInit = [&] { initCalled = true; };
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest free number. The limit is one above the highest number allowed, so if
    // dup gives 7, then 0 to 6 are in use and a limit of 7 leaves no number for a new descriptor.
    // The listener needs a socket of its own and is therefore made before this.
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = saved;
    // Only the soft limit is lowered; with the hard one untouched, the old value can be set again
    // without privileges.
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    bool started = service.StartDispatcher();
    // Restored before the first expectation, since whatever runs next, the test framework
    // included, may need to open files.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(started);
    EXPECT_FALSE(initCalled);
    EXPECT_EQ(service.recorder.Ids(), Ids{103});
    EXPECT_EQ(service.recorder.Events()[0].type, CNTService::EVENTLOG_ERROR_TYPE);
    EXPECT_NE(service.ExitStatus(), 0);
    EXPECT_FALSE(service.IsRunning());
}

TEST_F(ServiceRun, DispatcherOnlyUnderTheServiceManager) {
    unsetenv("NOTIFY_SOCKET");
    {
        // The inner block ends this service before the second one is constructed.
        RecordingService service;
        bool initCalled = false;
        service.onInit = [&] { initCalled = true; };
        EXPECT_FALSE(service.StartDispatcher());
        EXPECT_FALSE(initCalled);
        EXPECT_TRUE(service.recorder.Events().empty());
    }
    // Started by systemd without a notify socket (a simple service): it runs all the same.
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    RecordingService service;
    DispatcherRun run(service);
    // There is no notify socket to wait on, so the recorder is polled for the first event: 500
    // rounds of 10 ms, about 5 seconds at most.
    for (int i = 0; i < 500 && service.recorder.Ids().empty(); ++i) usleep(10000);
    ASSERT_EQ(service.recorder.Ids(), Ids{105});
    kill(getpid(), SIGTERM);
    bool started = false;
    ASSERT_TRUE(run.Finished(5000, &started));
    EXPECT_TRUE(started);
    EXPECT_EQ(service.recorder.Ids(), (Ids{105, 108}));
    // The tests after this one that do not use the fixture would otherwise still see the variable.
    unsetenv("INVOCATION_ID");
}

TEST(ServiceNotify, ReachesPathAndAbstractSockets) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        // A new listener for each pass; its destructor removes NOTIFY_SOCKET, so after the loop
        // there is no socket to send to.
        NotifyListener notify(abstract);
        EXPECT_TRUE(NotifyServiceManager("READY=1\nSTATUS=Running"));
        EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
        EXPECT_TRUE(SendToNotifySocket("STOPPING=1"));
        EXPECT_EQ(notify.Next(), "STOPPING=1");
        EXPECT_TRUE(StartedByServiceManager());
    }
    unsetenv("INVOCATION_ID");
    EXPECT_FALSE(StartedByServiceManager());
    EXPECT_FALSE(NotifyServiceManager("READY=1"));
    EXPECT_FALSE(SendToNotifySocket("READY=1"));
    // An address that starts with neither "/" nor "@" is refused.
    setenv("NOTIFY_SOCKET", "relative/socket", 1);
    EXPECT_FALSE(SendToNotifySocket("READY=1"));
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceEvents, MessageCarriesIdTypeAndStrings) {
    // Type 1 is an error, 2 a warning and 4 information. The strings are joined by spaces after a
    // colon; with no strings the colon is left out as well, as event 102 shows.
    const struct {
        uint16_t type;
        uint32_t id;
        std::vector<std::string> strings;
        const char* text;
        int priority;
    } cases[] = {
        {4, 105, {"VELTDriver"}, "event 105 information: VELTDriver", LOG_INFO},
        {1, 104, {"VELTDriver"}, "event 104 error: VELTDriver", LOG_ERR},
        {2, 7, {"a", "b", "c"}, "event 7 warning: a b c", LOG_WARNING},
        {1, 102, {}, "event 102 error", LOG_ERR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatEventMessage(c.type, c.id, c.strings), c.text);
        EXPECT_EQ(EventPriority(c.type), c.priority);
    }
}

TEST(ControlSignals, CodesOfTheSignals) {
    // Code 0 means that the signal carries no control; stop is 1, shutdown 5, and user controls
    // begin at 128.
    const struct {
        int signo;
        uint32_t code;
    } cases[] = {{SIGTERM, 1},   {SIGINT, 1}, {SIGPWR, 5}, {SIGUSR1, 128},
                 {SIGUSR2, 129}, {SIGHUP, 0}, {SIGQUIT, 0}};
    for (const auto& c : cases) EXPECT_EQ(ControlCodeForSignal(c.signo), c.code) << c.signo;
}

}  // namespace
