// The scanner device compiled on its own over a scripted hidapi (fake_hidapi.h): the read
// sequence, its failures, stop and cancel during the wait, the open retry, and hidapi's
// library-wide set-up and exit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug_out.h"
#include "fake_hidapi.h"
#include "lineola_driver.h"
#include "recording_host.h"
#include "velt/errcode.h"

using namespace lineola;

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// A barcode report: header (byte 4 = 0x11), number from byte 6, text from byte 14.
std::string Report(const std::string& number, const std::string& text) {
    // The length 6 is given because the header contains NUL bytes, at which a plain C string would
    // end. The text follows the number directly, so it starts at byte 14 only when the number has
    // 8 characters (6 + 8).
    return std::string("\x02\x00\x00\x1A\x11\x00", 6) + number + text + std::string(1, '\0');
}

// The two cards differ in number and name, so a test can tell which report an answer came from.
const std::string kCard = Report("30517294", "LUCIA FERRANDIZ");
const std::string kOtherCard = Report("58203617", "TOMAS IRIBARREN");

// The defaults stand for "no answer came": Collect returns them unchanged when its wait runs out.
struct Answer {
    bool received = false;
    std::string action;
    int code = -1;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Returns at the first true result and does not evaluate the condition again. Collect depends on
// this, since its condition takes the answer away from the device.
bool WaitUntil(const std::function<bool()>& condition, Ms wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Each test drives a real MyDriver with its own worker thread, then checks three records: the
// hidapi calls in the fake, the events in the host and the debug lines gathered by the hook.
class ReadSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake's state is global, so calls and settings of the previous test must go before a
        // device starts.
        fake_hid::Reset();
        // Worker threads write debug text while the test reads it, hence the lock here and in
        // DebugCount.
        SetDebugOutHook([this](const std::string& text) {
            std::lock_guard<std::mutex> g(debugLock);
            debug.push_back(text);
        });
    }
    void TearDown() override {
        // The devices go before the hook: it captures this fixture, and a worker still running
        // could write a line until its device is destroyed.
        devices.clear();
        SetDebugOutHook(nullptr);
    }

    // Ids count up from 100 in order of creation, so the second device gets 101. It returns
    // without waiting for the worker; StartReady is the variant that waits.
    MyDriver* Start(const char* name = "Lineola1") {
        devices.push_back(
            std::make_unique<MyDriver>(&host, 100 + static_cast<int>(devices.size()), name));
        MyDriver* d = devices.back().get();
        d->StartWorker();
        return d;
    }
    // Reaching Ready takes one successful open, the probe. Tests that count opens must include it.
    MyDriver* StartReady() {
        MyDriver* d = Start();
        EXPECT_TRUE(WaitUntil([&] { return Status(d) == "Ready"; }, 5s));
        return d;
    }

    // Anything other than exactly one status value gives "?", which matches no state a test waits
    // for.
    static std::string Status(MyDriver* d) {
        VECTOR_PARAMETERS status;
        d->getStatus(status);
        return status.Count() == 1 ? status.Get(0)->data : "?";
    }

    // An empty action is the abort request; the cancel tests use it that way.
    static void Invoke(MyDriver* d, const char* action) {
        VECTOR_PARAMETERS none;
        d->invoke(action, none);
    }

    // Polls getResponse until an answer is there or the wait ends. Taking an answer removes it, so
    // a second Collect that finds nothing proves that no further answer was made.
    static Answer Collect(MyDriver* d, Ms wait) {
        Answer a;
        WaitUntil(
            [&] {
                // Fresh for each attempt, so nothing carries over from an earlier one; the values
                // are copied into the result before params goes out of scope.
                char action[64] = {};
                VECTOR_PARAMETERS params;
                int code = -1;
                if (!d->getResponse(action, params, code, true)) return false;
                a.received = true;
                a.action = action;
                a.code = code;
                for (int i = 0; i < params.Count(); ++i)
                    a.fields.emplace_back(params.Get(i)->name, params.Get(i)->data);
                return true;
            },
            wait);
        return a;
    }

    static Answer Read(MyDriver* d) {
        Invoke(d, "ReadDocument");
        return Collect(d, 5s);
    }

    // Counts whole texts, so the argument must include the final newline.
    int DebugCount(const std::string& text) {
        std::lock_guard<std::mutex> g(debugLock);
        int n = 0;
        for (const std::string& t : debug) n += t == text;
        return n;
    }

    // The calls since the last open, up to and including the close that follows it.
    static std::vector<fake_hid::Call> LastReadCalls() {
        std::vector<fake_hid::Call> calls = fake_hid::Calls();
        // Starting at the end makes the result empty, not out of range, when nothing was opened.
        size_t open = calls.size();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].what == "open") open = i;
        return std::vector<fake_hid::Call>(calls.begin() + static_cast<long>(open), calls.end());
    }

    // The length tells the reads apart: 1024 bytes is the wait for the report, 17 the drain before
    // the trigger. All calls since Reset are searched, so this only detects the first report wait
    // of a test.
    static bool WaitingForReport() {
        return fake_hid::WaitFor(
            [] {
                for (const fake_hid::Call& c : fake_hid::Calls())
                    if (c.what == "read" && c.length == 1024) return true;
                return false;
            },
            5s);
    }

    // Declared before the devices, which hold a pointer to it, so that it is destroyed after them.
    velt_test::RecordingHost host;
    std::vector<std::unique_ptr<MyDriver>> devices;
    std::mutex debugLock;
    std::vector<std::string> debug;
};

TEST_F(ReadSequenceTest, OpensDrainsTriggersWaitsInSlicesAndCloses) {
    MyDriver* d = StartReady();
    fake_hid::OnTrigger(kCard);
    Answer a = Read(d);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.action, "ReadDocument");
    EXPECT_EQ(a.code, 0);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"DNI_NUMBER", "30517294"}, {"DNI_SURNAMES", "FERRANDIZ"}, {"DNI_FIRSTNAME", ""},
        {"DOC_NUMBER", ""},         {"DOC_VALIDATED", "1"},        {"DOC_IS_DNI", "1"},
        {"DOC_IS_PASSPORT", "0"}};
    EXPECT_EQ(a.fields, expected);
    EXPECT_TRUE(host.Events().empty());

    std::vector<fake_hid::Call> calls = LastReadCalls();
    // Open, nonblocking, drain, trigger, at least one report read, and close make six.
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0].what, "open");
    EXPECT_EQ(calls[1].what, "nonblocking");
    EXPECT_EQ(calls[1].result, 1);
    EXPECT_EQ(calls[2].what, "read");
    EXPECT_EQ(calls[2].length, 17u);
    // A time-out of 0 means that the drain takes what is already queued and does not wait for
    // more.
    EXPECT_EQ(calls[2].ms, 0);
    EXPECT_EQ(calls[3].what, "write");
    EXPECT_EQ(calls[3].bytes, std::string("\x01\x81", 2) + std::string(15, '\0'));
    // Runs from the first read after the trigger up to, but not including, the final close. The
    // number of slices depends on timing, so only their form is checked.
    for (size_t i = 4; i + 1 < calls.size(); ++i) {
        EXPECT_EQ(calls[i].what, "read") << i;
        EXPECT_EQ(calls[i].length, 1024u) << i;
        EXPECT_EQ(calls[i].ms, MyDriver::kReportSliceMs) << i;
    }
    EXPECT_EQ(calls.back().what, "close");
    EXPECT_EQ(fake_hid::OpenDevices(), 0);
    EXPECT_EQ(Status(d), "Ready");
}

// A failed read raises one event more than an unsupported barcode does: _ERROR_: with a body comes
// first, then ERROR without one. The answer carries 1017 and no fields.
TEST_F(ReadSequenceTest, FailedReadRaisesBothEventsAndAnswers1017) {
    MyDriver* d = StartReady();
    fake_hid::OnTriggerReadError();
    Answer a = Read(d);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.code, 1017);
    EXPECT_TRUE(a.fields.empty());
    std::vector<velt_test::RecordedEvent> events = host.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].deviceId, 100);
    EXPECT_EQ(events[0].name, "_ERROR_:");
    EXPECT_EQ(events[0].value, std::optional<std::string>("_INFO_DEVICE_OUTPUT_BYTES"));
    EXPECT_EQ(events[0].body, std::optional<std::string>("Lineola: Unable to read"));
    EXPECT_EQ(events[1].name, "ERROR");
    EXPECT_EQ(events[1].value, std::optional<std::string>("ERR_DOCUMENT_NOT_SUPPORTED"));
    EXPECT_FALSE(events[1].body.has_value());
    EXPECT_EQ(fake_hid::OpenDevices(), 0);
    EXPECT_EQ(Status(d), "Ready");

    // The device goes on with the next read.
    fake_hid::OnTrigger(kCard);
    EXPECT_EQ(Read(d).code, 0);
}

TEST_F(ReadSequenceTest, FailedTriggerWriteIsOnlyNoted) {
    MyDriver* d = StartReady();
    fake_hid::SetWritesFail(true);
    Invoke(d, "ReadDocument");
    ASSERT_TRUE(WaitingForReport());
    // The write comes before the report wait, so its note is already there at this point.
    EXPECT_EQ(DebugCount("Lineola: Unable to write()\n"), 1);
    // Delivered by hand, to show that the read still completes after its trigger failed.
    fake_hid::Deliver(kCard);
    Answer a = Collect(d, 5s);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.code, 0);
    ASSERT_FALSE(a.fields.empty());
    EXPECT_EQ(a.fields[0].second, "30517294");
}

TEST_F(ReadSequenceTest, ReportWaitingBeforeTheTriggerIsDropped) {
    MyDriver* d = StartReady();
    fake_hid::Deliver(kOtherCard);
    fake_hid::OnTrigger(kCard);
    Answer a = Read(d);
    ASSERT_TRUE(a.received);
    ASSERT_FALSE(a.fields.empty());
    EXPECT_EQ(a.fields[0], std::make_pair(std::string("DNI_NUMBER"), std::string("30517294")));
    std::vector<fake_hid::Call> calls = LastReadCalls();
    ASSERT_GE(calls.size(), 3u);
    // The drain's buffer of 17 bytes takes the 14 bytes of header and number plus "TOM". The rest
    // of the old report must not turn up in a later read.
    EXPECT_EQ(calls[2].bytes, kOtherCard.substr(0, 17));
}

TEST_F(ReadSequenceTest, StopDuringTheWaitEndsTheWorkerWithoutAnswer) {
    MyDriver* d = StartReady();
    Invoke(d, "ReadDocument");
    ASSERT_TRUE(WaitingForReport());
    EXPECT_EQ(Status(d), "Busy");
    auto start = std::chrono::steady_clock::now();
    d->RequestStop();
    ASSERT_TRUE(d->WaitWorker(2000));
    // Possible because the wait is cut into slices, between which the worker can notice the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(fake_hid::OpenDevices(), 0);
    EXPECT_TRUE(host.Events().empty());
    char action[64];
    VECTOR_PARAMETERS params;
    int code = -1;
    EXPECT_FALSE(d->getResponse(action, params, code, true));
}

TEST_F(ReadSequenceTest, CancelDuringTheWaitGivesTheRequestUp) {
    MyDriver* d = StartReady();
    Invoke(d, "ReadDocument");
    ASSERT_TRUE(WaitingForReport());
    Invoke(d, "");  // Abort
    ASSERT_TRUE(WaitUntil([&] { return Status(d) == "Ready"; }, 1s));
    EXPECT_EQ(fake_hid::OpenDevices(), 0);
    // Keeps watching for a while, since a late answer to the cancelled request would be as wrong
    // as an immediate one.
    EXPECT_FALSE(Collect(d, 300ms).received);
    EXPECT_FALSE(d->RequestPending());

    // A new read starts afresh.
    fake_hid::OnTrigger(kCard);
    Answer a = Read(d);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(fake_hid::Count("open"), 3);  // the probe, the cancelled read, this one
}

TEST_F(ReadSequenceTest, ReplacingRequestStartsAFreshRead) {
    MyDriver* d = StartReady();
    Invoke(d, "ReadDocument");
    ASSERT_TRUE(WaitingForReport());
    // Set after the first trigger went out and before the second request, so only the second
    // trigger brings the card.
    fake_hid::OnTrigger(kCard);
    Invoke(d, "ReadDocument");
    Answer a = Collect(d, 5s);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.code, 0);
    // One trigger for each request, yet the two requests together give a single answer.
    EXPECT_EQ(fake_hid::Count("write"), 2);
    EXPECT_FALSE(Collect(d, 300ms).received);
}

TEST_F(ReadSequenceTest, FailingOpenIsRetriedEvery250MsWhileBusy) {
    MyDriver* d = StartReady();
    fake_hid::SetOpenable(false);
    Invoke(d, "ReadDocument");
    // Five opens are the successful probe and four failures, which give the three gaps required
    // below.
    ASSERT_TRUE(fake_hid::WaitFor([] { return fake_hid::Count("open") >= 5; }, 5s));
    EXPECT_EQ(Status(d), "Busy");
    // Each failed open is noted (the note follows the call).
    EXPECT_TRUE(WaitUntil([&] { return DebugCount("Lineola: unable to open device\n") >= 4; }, 1s));
    std::vector<Ms> gaps;
    fake_hid::Clock::time_point last{};
    for (const fake_hid::Call& c : fake_hid::Calls()) {
        // Leaves out opens that handed out a device, such as the probe, so gaps are measured
        // between failures only.
        if (c.what != "open" || c.result) continue;
        // A default time point means that no failed open has been seen yet.
        if (last != fake_hid::Clock::time_point{})
            gaps.push_back(std::chrono::duration_cast<Ms>(c.at - last));
        last = c.at;
    }
    ASSERT_GE(gaps.size(), 3u);
    for (Ms gap : gaps) {
        // The lower bound leaves 5 ms of tolerance under the 250 ms period; the upper one allows
        // for a slow machine.
        EXPECT_GE(gap.count(), 245);
        EXPECT_LT(gap.count(), 1000);
    }

    // Set before opening is allowed again, because the worker may open and trigger right after
    // that.
    fake_hid::OnTrigger(kCard);
    fake_hid::SetOpenable(true);
    Answer a = Collect(d, 5s);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.code, 0);
}

TEST_F(ReadSequenceTest, CancelDuringTheOpenRetryGivesTheRequestUp) {
    MyDriver* d = StartReady();
    fake_hid::SetOpenable(false);
    Invoke(d, "ReadDocument");
    // The probe and two failed opens, so the worker is in its retry loop when the cancel comes.
    ASSERT_TRUE(fake_hid::WaitFor([] { return fake_hid::Count("open") >= 3; }, 5s));
    Invoke(d, "");
    ASSERT_TRUE(WaitUntil([&] { return Status(d) == "Ready"; }, 1s));
    int opens = fake_hid::Count("open");
    // 600 ms spans two retry periods of 250 ms, so a loop still running would raise the number of
    // opens.
    EXPECT_FALSE(Collect(d, 600ms).received);
    EXPECT_EQ(fake_hid::Count("open"), opens);
}

TEST_F(ReadSequenceTest, OtherActionsAnswer1005AtOnce) {
    MyDriver* d = StartReady();
    Invoke(d, "ReadCard");
    Answer a = Collect(d, 1s);
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.action, "ReadCard");
    EXPECT_EQ(a.code, ERR_UNKNOWN_COMMAND);
    EXPECT_TRUE(a.fields.empty());
    EXPECT_EQ(fake_hid::Count("open"), 1);  // the probe only
}

// Library set-up and exit belong to all devices together: one init for both, and one exit when the
// last of them goes.
TEST_F(ReadSequenceTest, TwoDevicesShareOneInitAndOneExit) {
    MyDriver* first = Start("Lineola1");
    MyDriver* second = Start("Lineola2");
    ASSERT_TRUE(
        WaitUntil([&] { return Status(first) == "Ready" && Status(second) == "Ready"; }, 5s));
    fake_hid::OnTrigger(kCard);
    EXPECT_EQ(Read(second).code, 0);
    EXPECT_EQ(fake_hid::Count("init"), 1);

    // Only the object is destroyed; its empty slot stays in the vector, so back() is still the
    // second device.
    devices.front().reset();  // the first device goes; the second still uses hidapi
    EXPECT_EQ(fake_hid::Count("exit"), 0);
    fake_hid::OnTrigger(kOtherCard);
    EXPECT_EQ(Read(second).code, 0);

    devices.back().reset();
    EXPECT_EQ(fake_hid::Count("exit"), 1);
    std::vector<fake_hid::Call> calls = fake_hid::Calls();
    // Exit has to follow every other hidapi call, including the last close.
    EXPECT_EQ(calls.back().what, "exit");
    EXPECT_EQ(fake_hid::Count("init"), 1);
}

}  // namespace
