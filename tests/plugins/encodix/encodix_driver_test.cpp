// The built plug-in, loaded as the server loads it on a recording host, driving the stand-in
// encoder library it finds in its own folder. The tests run with a time scale of TIME_SCALE,
// so the device's long timers take a fraction of their time.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"
#include "foreign_file.h"
#include "plugin_loader.h"
#include "recording_host.h"
#include "stand_in.h"

namespace fs = std::filesystem;
using encodix_test::EncoderCall;
using encodix_test::Letters;
using encodix_test::StandIn;
using velt_test::Ms;
using velt_test::PluginLoader;
using velt_test::RecordingHost;
using velt_test::Response;

namespace {

const char kDevice[] = "Encodix1";
constexpr int kId = 100;
// An upper limit for waiting, not scaled: a wait ends as soon as its condition holds, so a
// generous value costs time only when a test fails.
const Ms kWait(10000);

// The device's timers at the test's scale.
Ms Scaled(int ms) {
    // At a scale of 0.01, 2000 ms becomes 20 ms. The floor of 1 ms keeps a very small scale from
    // turning a timer into 0.
    return Ms(std::max(1, static_cast<int>(ms * TIME_SCALE)));
}
const Ms kKeepAlive = Scaled(60000);
const Ms kResetPeriod = Scaled(300000);
const Ms kFailPause = Scaled(2000);

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// mkdtemp replaces the X characters in place, so the pattern has to be a writable string. Failure
// gives an empty string, which the fixtures assert against.
std::string TempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// The index of the first call of a command at or after `from` (the size when none).
size_t Find(const std::vector<EncoderCall>& calls, const std::string& command, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i].command == command) return i;
    return calls.size();
}

class EncodixTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim.Loaded()) << sim.Error();
        ASSERT_EQ(sim.Command("reset"), "OK");
        plugin = std::make_unique<PluginLoader>(PluginLoader::BuiltPlugin("encodix"), host);
        ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
        dir = TempDir("encodix");
        ASSERT_FALSE(dir.empty());
        logFile = dir + "/connect.log";
        host.PutString(kDevice, "logfile", logFile);
    }

    // The device is finished and the plug-in unloaded before the allocations are counted, so
    // whatever they release on the way out is not taken for a leak. The error_code form of
    // remove_all keeps a failed clean-up from throwing.
    void TearDown() override {
        Stop();
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Finishes and unloads the plug-in (a later Start loads it again).
    void Stop() {
        // Nothing is left to do after an earlier Stop, so TearDown can call it whether or not the
        // test has done so.
        if (!plugin) return;
        // Finish belongs to a started device; a plug-in that was merely loaded is unloaded
        // directly.
        if (device) {
            EXPECT_EQ(plugin->Finish(), 0);
        }
        EXPECT_TRUE(plugin->Unload());
        plugin.reset();
        // The pointer came from the plug-in just unloaded and must not be used again.
        device = nullptr;
    }

    DLLDriver* Start() {
        if (!plugin)
            plugin = std::make_unique<PluginLoader>(PluginLoader::BuiltPlugin("encodix"), host);
        // Settings have to be in the host by now: the tests put port, format and log file there
        // before they call Start.
        device = plugin->Init(kDevice, kId);
        EXPECT_NE(device, nullptr);
        return device;
    }

    // Starts the device and waits until it is connected and has made its first keep-alive
    // read (the next one is a keep-alive period away).
    DLLDriver* StartConnected() {
        Start();
        // EXPECT rather than ASSERT, because a fatal assertion can be used only in a function
        // returning void. After a failure the caller still gets the device and goes on.
        EXPECT_TRUE(host.WaitForEvent("CONNECTED", kWait)) << Letters(sim.Calls());
        EXPECT_TRUE(WaitCalls([](const auto& c) { return Find(c, "R") < c.size(); }));
        return device;
    }

    std::vector<EncoderCall> CallsSince(size_t from) {
        std::vector<EncoderCall> calls = sim.Calls();
        // A start beyond the end of the log gives an empty list instead of an invalid iterator
        // range.
        if (from > calls.size()) from = calls.size();
        return std::vector<EncoderCall>(calls.begin() + static_cast<long>(from), calls.end());
    }

    // Waits until the call log (from index `from`) satisfies the condition.
    bool WaitCalls(const std::function<bool(const std::vector<EncoderCall>&)>& condition,
                   size_t from = 0, Ms wait = kWait) {
        // The condition sees a new copy of the log at each check, so it may keep no iterators or
        // references from one check to the next.
        return velt_test::WaitUntil([&] { return condition(CallsSince(from)); }, wait);
    }

    size_t Count(const std::string& event) {
        auto events = host.Events();
        return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                 [&](const auto& e) { return e.name == event; }));
    }

    std::vector<std::string> Values(const std::string& event) {
        std::vector<std::string> out;
        for (const auto& e : host.Events())
            if (e.name == event) out.push_back(e.value.value_or("<none>"));
        return out;
    }

    // Satisfied by n events or more; a test that needs an exact number checks Count afterwards.
    bool WaitEvents(const std::string& event, size_t n, Ms wait = kWait) {
        return velt_test::WaitUntil([&] { return Count(event) >= n; }, wait);
    }

    RecordingHost host;
    StandIn sim{PluginLoader::BuiltPlugin("hidlibx")};
    std::unique_ptr<PluginLoader> plugin;
    DLLDriver* device = nullptr;
    std::string dir;
    std::string logFile;
};

// ---- connecting ------------------------------------------------------------------------

TEST_F(EncodixTest, InfoStatusAndAConnectThatFindsItsFormatHeld) {
    std::vector<std::pair<std::string, std::string>> info = velt_test::Texts(plugin->Info());
    ASSERT_EQ(info.size(), 4u);
    EXPECT_EQ(info[0].first, "Version");
    // The version's text is not pinned, only its place at the front; the remaining three pairs
    // must match exactly and in this order.
    info.erase(info.begin());
    EXPECT_EQ(info, (std::vector<std::pair<std::string, std::string>>{
                        {"Type", "CardReaderWriter"}, {"Tech", "Encodix"}, {"Maker", "Encodix"}}));

    StartConnected();
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(
        velt_test::Texts(velt_test::Status(device)),
        (std::vector<std::pair<std::string, std::string>>{{"Value", "Ready"}, {"LastError", "0"}}));
    // The first ready pass reads at once (keep-alive).
    ASSERT_TRUE(WaitCalls([](const auto& c) { return c.size() >= 4; }));
    std::vector<EncoderCall> calls = sim.Calls();
    EXPECT_EQ(Letters(calls).substr(0, 4), "PIGR");
    EXPECT_EQ(calls[0].fieldData, "1");  // "Puerto" defaults to 1
    EXPECT_EQ(calls[3].format, "A");
    // The braces show the result of the comparison, so res{1} means success. The keep-alive read
    // that has been made by now leaves no line in this file.
    EXPECT_EQ(ReadFile(logFile),
              "res{1} = m_Encodix.SerialPort(m_iPort{1}) == 0\n"
              "res{1} = m_Encodix.Initialize() == 0\n"
              "res{1} = m_Encodix.GetFormat() --> A\n");
    // Initialising takes its time.
    EXPECT_GE(calls[2].ms - calls[1].ms, Scaled(5000).count() - 1);
    // Connected once, whatever follows.
    ASSERT_TRUE(WaitCalls([](const auto& c) { return c.size() >= 5; }));
    // By now a fifth call has been made. No card is present, yet CONNECTED is still the sole
    // event: a keep-alive read that finds nothing raises no NOTAG.
    EXPECT_EQ(Count("CONNECTED"), 1u);
    EXPECT_EQ(host.EventCount(), 1u);
}

struct FormatCase {
    const char* name;
    const char* formato;  // nullptr: the default "A"
    const char* simSetup;
    const char* expectedLog;
};

TEST_F(EncodixTest, AnotherFormatOrAFailingGetIsSetUpAndHeld) {
    // In the first case the encoder holds A while the device wants B. In the second a single G is
    // answered with status 4, so the format is unknown and is set up even though it is the default
    // one.
    const FormatCase cases[] = {
        {"other format", "B", "format 1 A",
         "res{1} = m_Encodix.SerialPort(m_iPort{1}) == 0\n"
         "res{1} = m_Encodix.Initialize() == 0\n"
         "res{1} = m_Encodix.GetFormat() --> A\n"
         "m_Encodix.SetUpFormat(m_szFormat{B}) == 0\n"
         "res{1} = m_Encodix.Format(m_szFormat{B}) == 0\n"},
        {"failing G", nullptr, "answer G 1 4 not now",
         "res{1} = m_Encodix.SerialPort(m_iPort{1}) == 0\n"
         "res{1} = m_Encodix.Initialize() == 0\n"
         "res{0} = m_Encodix.GetFormat() --> \n"
         "m_Encodix.SetUpFormat(m_szFormat{A}) == 0\n"
         "res{1} = m_Encodix.Format(m_szFormat{A}) == 0\n"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset also empties the call log, so the indexes below count from this case's first
        // call.
        ASSERT_EQ(sim.Command("reset"), "OK");
        ASSERT_EQ(sim.Command(c.simSetup), "OK");
        // Takes away the "B" of the case before, so that a null formato really tests the default.
        host.Erase(kDevice, "Formato");
        if (c.formato) host.PutString(kDevice, "Formato", c.formato);
        // The file name is the same for both cases, and the comparison below needs this case's
        // lines alone.
        fs::remove(logFile);
        host.ClearEvents();
        StartConnected();
        std::vector<EncoderCall> calls = sim.Calls();
        // Fatal, because calls[3] and calls[4] are read next.
        ASSERT_GE(calls.size(), 5u);
        EXPECT_EQ(Letters(calls).substr(0, 5), "PIGSF");
        const std::string format = c.formato ? c.formato : "A";
        EXPECT_EQ(calls[3].format, format);
        EXPECT_EQ(calls[4].format, format);
        EXPECT_EQ(calls[4].status, "0");
        // Setting a format up takes its time.
        EXPECT_GE(calls[4].ms - calls[3].ms, Scaled(15000).count() - 1);
        EXPECT_EQ(ReadFile(logFile), c.expectedLog);
        // The encoder's own state confirms that the format was both set up and selected, not
        // merely asked for.
        EXPECT_EQ(sim.Command("show 1"), "OK plugged=1 initialised=1 format=" + format +
                                             " setup=" + format + " card=none");
        // The next case needs a newly started device, one that connects with the changed settings.
        Stop();
    }
}

TEST_F(EncodixTest, AFailingConnectIsRetriedUntilTheEncoderAnswers) {
    host.PutInt(kDevice, "Puerto", 7);  // no encoder there yet
    Start();
    // With no encoder at the port, a connect ends at its first command, so three calls are three
    // attempts and the letters are P alone.
    ASSERT_TRUE(WaitCalls([](const auto& c) { return c.size() >= 3; }));
    std::vector<EncoderCall> calls = sim.Calls();
    EXPECT_EQ(Letters(calls).substr(0, 3), "PPP");
    EXPECT_EQ(calls[0].fieldData, "7");
    EXPECT_EQ(calls[0].status, "2");
    // The pause between attempts is checked with one millisecond of slack.
    EXPECT_GE(calls[1].ms - calls[0].ms, kFailPause.count() - 1);
    EXPECT_FALSE(device->Ready());
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Ready");  // no library fault

    // An encoder arrives, but holding it to its format fails once.
    ASSERT_EQ(sim.Command("answer F 1 3 rejected"), "OK");
    // The refusal of F is queued before the encoder appears. The device retries by itself, and in
    // the other order its first F could already succeed. The encoder holds Z instead of the
    // default A, which forces the set-up.
    ASSERT_EQ(sim.Command("plug 7 Z"), "OK");
    ASSERT_TRUE(host.WaitForEvent("CONNECTED", kWait));
    calls = sim.Calls();
    const std::string letters = Letters(calls);
    // An unknown number of failed P calls comes first. In "PPPPIGSF" the search finds index 3, the
    // attempt that reached the encoder. From there the refused F is at offset 4 and the accepted
    // one at offset 9, since a failed F restarts the whole sequence from P.
    const size_t first = letters.find("PIGSF");
    ASSERT_NE(first, std::string::npos) << letters;
    EXPECT_EQ(calls[first + 4].status, "3");
    EXPECT_EQ(letters.substr(first, 10), "PIGSFPIGSF");
    EXPECT_EQ(calls[first + 9].status, "0");
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(Count("CONNECTED"), 1u);
    EXPECT_EQ(Count("DISCONNECTED"), 0u);

    const std::string log = ReadFile(logFile);
    const std::string noPort = "res{0} = m_Encodix.SerialPort(m_iPort{7}) == 0\n";
    // The number of failed attempts depends on timing, so just the first two lines are compared.
    EXPECT_EQ(log.substr(0, 2 * noPort.size()), noPort + noPort);
    const std::string failed =
        "res{1} = m_Encodix.SerialPort(m_iPort{7}) == 0\n"
        "res{1} = m_Encodix.Initialize() == 0\n"
        "res{1} = m_Encodix.GetFormat() --> Z\n"
        "m_Encodix.SetUpFormat(m_szFormat{A}) == 0\n"
        "res{0} = m_Encodix.Format(m_szFormat{A}) == 0\n";
    const size_t at = log.find(failed);
    ASSERT_NE(at, std::string::npos) << log;
    // The rest of the file must be this one good attempt and nothing more. GetFormat shows Z
    // again, as the refused F left the encoder's format unchanged.
    EXPECT_EQ(log.substr(at + failed.size()),
              "res{1} = m_Encodix.SerialPort(m_iPort{7}) == 0\n"
              "res{1} = m_Encodix.Initialize() == 0\n"
              "res{1} = m_Encodix.GetFormat() --> Z\n"
              "m_Encodix.SetUpFormat(m_szFormat{A}) == 0\n"
              "res{1} = m_Encodix.Format(m_szFormat{A}) == 0\n");
}

// A "logfile" that is a link or a FIFO is neither followed nor waited on, and a file of
// another user is left alone: the device connects and answers as without a log, and the
// trace log says once why the file is not written, however many connects try it. A file the
// device creates is readable by its owner alone.
TEST_F(EncodixTest, ALogFileThatIsALinkOrAFifoIsRefusedOnceAndTheDeviceWorks) {
    // The link case points here; the text must be unchanged after each case, which shows that
    // nothing was written through the link.
    const std::string target = dir + "/target.log";
    { std::ofstream(target) << "kept\n"; }
    // make puts the obstacle at the log path before the device starts, and reason is the end of
    // the line expected in the trace log. readerOnFifo has the test hold the read end open.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* reason;
        bool readerOnFifo;
    } cases[] = {
        {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "is a FIFO",
         false},
        {"FIFO with a reader", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "is a FIFO", true},
        {"link to a file",
         [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
         "is a symbolic link", false},
        {"dangling link",
         [&](const std::string& p) {
             ASSERT_EQ(symlink((dir + "/nowhere.log").c_str(), p.c_str()), 0);
         },
         "is a symbolic link", false},
        {"file of another user",
         [](const std::string& p) {
             std::string why;
             ASSERT_TRUE(MakeForeignFile(p, "theirs\n", &why)) << why;
         },
         "is owned by another user", false},
    };
    // Creating a file of another user may not be possible where the test runs. This probe finds
    // out once, and the case that needs it is then skipped with a printed reason instead of
    // failing.
    std::string why;
    const bool foreignFiles = MakeForeignFile(dir + "/probe", "", &why);
    if (!foreignFiles) std::cout << "no file of another user: " << why << "\n";
    int n = 0;
    for (const Case& c : cases) {
        if (!foreignFiles && std::string(c.reason) == "is owned by another user") continue;
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sim.Command("reset"), "OK");
        host.ClearEvents();
        host.ClearLog();
        // A new path for each case, so no obstacle left by an earlier one is in the way and the
        // expected log line is distinct.
        const std::string path = dir + "/bad" + std::to_string(n++) + ".log";
        // An ASSERT inside make leaves just the lambda; the failure is recorded, but this loop
        // goes on.
        c.make(path);
        int reader = -1;
        // Opening the read end with O_NONBLOCK returns at once although there is no writer. With a
        // reader present even a non-blocking open for writing would succeed, so the device has to
        // recognise the FIFO by its type and cannot rely on a failing open.
        if (c.readerOnFifo) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        host.PutString(kDevice, "logfile", path);
        host.PutInt(kDevice, "Puerto", 7);  // no encoder yet: the connect is tried again

        Start();
        // Three attempts to connect have begun, which gives a message repeated per attempt the
        // chance to show up in the count below.
        ASSERT_TRUE(WaitCalls([](const auto& calls) { return calls.size() >= 3; }))
            << Letters(sim.Calls());
        ASSERT_EQ(sim.Command("plug 7"), "OK");
        ASSERT_TRUE(host.WaitForEvent("CONNECTED", kWait));
        ASSERT_EQ(sim.Command("card 7 00000042"), "OK");
        Response r = velt_test::Call(device, "ReadCard", {}, kWait);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.ByName()["Tarjeta"], "00000042");
        // Stopped before the checks, so that no later line can reach the trace log and change the
        // count.
        Stop();

        const std::string told =
            std::string("Encodix ") + kDevice + ": log file " + path + " not written: " + c.reason;
        EXPECT_EQ(host.LogCount(told), 1) << ::testing::PrintToString(host.LogLines());
        EXPECT_EQ(ReadFile(target), "kept\n");
        // symlink_status does not follow links, so this holds for the other user's file and not
        // for a link to target.log.
        if (fs::is_regular_file(fs::symlink_status(path))) {
            EXPECT_EQ(ReadFile(path), "theirs\n");
        }
        EXPECT_FALSE(fs::exists(dir + "/nowhere.log"));
        if (reader >= 0) {
            char buffer[64];
            // Either result means no data: 0 when no writer has the FIFO open, -1 when one has but
            // wrote nothing.
            EXPECT_LE(read(reader, buffer, sizeof buffer), 0);  // nothing went down the FIFO
            close(reader);
        }
    }

    // A file the device creates: mode 0600 whatever the umask.
    ASSERT_EQ(sim.Command("reset"), "OK");
    host.Erase(kDevice, "Puerto");
    const std::string fresh = dir + "/fresh.log";
    host.PutString(kDevice, "logfile", fresh);
    // With the mask cleared, the mode found is the one the device asked for. A mask of 077 would
    // turn 0666 into 0600 and hide the difference. The mask belongs to the whole process, hence
    // the restore as soon as the file exists.
    const mode_t before = umask(0);
    StartConnected();
    umask(before);
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The mask 07777 removes the file type bits and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadFile(fresh).find("m_Encodix.GetFormat()"), std::string::npos);
}

// ---- reading and writing ----------------------------------------------------------------

TEST_F(EncodixTest, ReadCardReturnsTheCardAndWriteCardEncodesTheValue) {
    StartConnected();
    ASSERT_EQ(sim.Command("card 1 12345678"), "OK");
    Response r = velt_test::Call(device, "ReadCard", {}, kWait);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(velt_test::Texts(r.params),
              (std::vector<std::pair<std::string, std::string>>{{"Tarjeta", "12345678"}}));

    const std::string forty = "ABCDEFGHIJ0123456789abcdefghij0123456789";
    // The values written and what the card must hold afterwards: a plain value as it is,
    // "00000000" when "Tarjeta" is missing, and the first 32 of 40 characters when it is too long.
    struct WriteCase {
        velt_test::Params params;
        std::string stored;
    } writes[] = {
        {{{"Tarjeta", "CAFE"}}, "CAFE"},
        {{}, "00000000"},
        {{{"Tarjeta", forty}}, forty.substr(0, 32)},
    };
    for (const WriteCase& w : writes) {
        SCOPED_TRACE(w.stored);
        r = velt_test::Call(device, "WriteCard", w.params, kWait);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.action, "WriteCard");
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.params.empty());
        EXPECT_EQ(sim.Command("show 1"),
                  "OK plugged=1 initialised=1 format=A setup=A card=" + w.stored);
        r = velt_test::Call(device, "ReadCard", {}, kWait);
        EXPECT_EQ(r.ByName()["Tarjeta"], w.stored);
    }

    // Card data beyond an attribute's length travels as element content, escaped; a short
    // value goes as it is (the server escapes attributes).
    const std::string tail(90, '9');
    ASSERT_EQ(sim.Command("card 1 A&B<C>" + tail), "OK");
    r = velt_test::Call(device, "ReadCard", {}, kWait);
    // The 96 characters read grow to 106 by escaping: 4 more for the ampersand and 3 for each
    // angle bracket.
    EXPECT_EQ(r.ByName()["Tarjeta"], "A&amp;B&lt;C&gt;" + tail);
    ASSERT_EQ(sim.Command("card 1 1&2"), "OK");
    r = velt_test::Call(device, "ReadCard", {}, kWait);
    EXPECT_EQ(r.ByName()["Tarjeta"], "1&2");
    // No read or write in this test needed a second try.
    EXPECT_EQ(Count("NOTAG"), 0u);
}

TEST_F(EncodixTest, OtherActionsAnswer1005EvenWithSincro) {
    StartConnected();
    // An unknown action is refused with 1005 in both forms; "Sincro" 0 does not turn it into the
    // immediate 0 that a known action gets.
    for (const velt_test::Params& params :
         {velt_test::Params{}, velt_test::Params{{"Sincro", "0"}}}) {
        Response r = velt_test::Call(device, "Capture", params, kWait);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.action, "Capture");
        EXPECT_EQ(r.code, 1005);
        EXPECT_TRUE(r.params.empty());
    }
    ASSERT_EQ(sim.Command("card 1 77"), "OK");
    // With "Sincro" 1 the answer waits for the read and carries the card.
    Response r = velt_test::Call(device, "ReadCard", {{"Sincro", "1"}}, kWait);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["Tarjeta"], "77");
}

TEST_F(EncodixTest, SincroIsAnsweredAtOnceAndNeverAgain) {
    StartConnected();
    // Without a card the read fails six times; its answer is dropped.
    size_t before = sim.Calls().size();
    Response r = velt_test::Call(device, "ReadCard", {{"Sincro", "0"}}, kWait);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Ready");
    // Waiting for the fifth NOTAG brings the read close to its end, so an answer it wrongly gave
    // could be seen from here on.
    ASSERT_TRUE(WaitEvents("NOTAG", 5));
    Response late;
    EXPECT_FALSE(velt_test::Collect(device, late, Ms(0))) << late.code;
    // The device takes the next request once the read is over: that answer comes first.
    r = velt_test::Call(device, "Capture", {}, kWait);
    EXPECT_EQ(r.action, "Capture");
    EXPECT_EQ(r.code, 1005);
    EXPECT_NE(Letters(CallsSince(before)).find("RRRRRR"), std::string::npos);
    // Six tries raise five events: the last failure ends the request instead of announcing another
    // try.
    EXPECT_EQ(Count("NOTAG"), 5u);
    // The reset period since the connect has not passed, so six failures do not reinitialise the
    // encoder.
    EXPECT_EQ(Count("RESETDEVICE"), 0u);

    // A write with Sincro goes on to encode the card after its answer.
    ASSERT_EQ(sim.Command("card 1 00"), "OK");
    // A "Sincro" that is not a number works like 0: the answer comes before the card is encoded.
    r = velt_test::Call(device, "WriteCard", {{"Tarjeta", "5150"}, {"Sincro", "zero"}}, kWait);
    EXPECT_EQ(r.code, 0);
    // The answer says nothing about the encoding, so the card itself is polled.
    ASSERT_TRUE(velt_test::WaitUntil(
        [&] { return sim.Command("show 1").find("card=5150") != std::string::npos; }, kWait));
    // The next request gets its own answer.
    r = velt_test::Call(device, "ReadCard", {}, kWait);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["Tarjeta"], "5150");
}

TEST_F(EncodixTest, NoCardGivesFiveNotagsThen1006) {
    StartConnected();
    size_t before = sim.Calls().size();
    // Invoke returns without collecting the answer, which lets the test look at the device while
    // the request is still running.
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(host.WaitForEvent("NOTAG", kWait));
    // The first NOTAG is followed by a pause and further tries, so the request is still open here.
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Busy");
    Response r;
    ASSERT_TRUE(velt_test::Collect(device, r, kWait));
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(r.code, 1006);
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(Values("NOTAG"), std::vector<std::string>(5, "No card presented"));
    EXPECT_EQ(Count("RESETDEVICE"), 0u);
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Ready");

    std::vector<EncoderCall> calls = CallsSince(before);
    size_t first = Find(calls, "R");
    // Makes sure that six calls exist from the first R on, as the loop below indexes them.
    ASSERT_LE(first + 6, calls.size());
    for (size_t i = first; i < first + 6; ++i) {
        EXPECT_EQ(calls[i].command, "R");
        EXPECT_EQ(calls[i].status, "1");
        // The first try has no predecessor; the pause lies between tries, not before them.
        if (i > first) {
            EXPECT_GE(calls[i].ms - calls[i - 1].ms, kFailPause.count() - 1);
        }
    }
}

TEST_F(EncodixTest, AfterTheResetPeriodSixFailuresReinitialiseTheEncoder) {
    // The first pass has a working encoder without a card, the second no encoder at all. The order
    // matters, because the second pass goes on with the device the first one leaves connected.
    for (bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "unplugged" : "plugged");
        // True in the first pass alone. In the second the sleep below covers the new period that
        // the reinitialisation began.
        if (!device) StartConnected();
        // The connect was made before its event reached the test.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kResetPeriod + Ms(20));
        if (unplugged) {
            ASSERT_EQ(sim.Command("unplug 1"), "OK");
        }
        host.ClearEvents();
        size_t before = sim.Calls().size();
        // The same six failures that give 1006 inside the period give 1014 once it has passed.
        Response r = velt_test::Call(device, "WriteCard", {{"Tarjeta", "99"}}, kWait);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.code, 1014);
        EXPECT_TRUE(r.params.empty());
        const std::string why = unplugged ? "Port not available" : "No card presented";
        // Events in the order they must arrive: five failed tries, then the reset, and a
        // disconnect only if reconnecting fails.
        std::vector<std::string> expected(5, "NOTAG");
        expected.push_back("RESETDEVICE");
        if (unplugged) {
            // The disconnect comes from the reconnect that follows the answer, so it is awaited
            // before the events are read.
            ASSERT_TRUE(host.WaitForEvent("DISCONNECTED", kWait));
            expected.push_back("DISCONNECTED");
        }
        std::vector<std::string> names;
        for (const auto& e : host.Events()) names.push_back(e.name);
        EXPECT_EQ(names, expected);
        EXPECT_EQ(Values("NOTAG"), std::vector<std::string>(5, why));
        EXPECT_EQ(Values("RESETDEVICE"), std::vector<std::string>{"<none>"});

        ASSERT_TRUE(WaitCalls(
            [](const auto& c) { return Letters(c).find("WWWWWWP") != std::string::npos; }, before));
        if (unplugged) {
            EXPECT_FALSE(device->Ready());
            // Back once the encoder is.
            ASSERT_EQ(sim.Command("plug 1"), "OK");
            ASSERT_TRUE(host.WaitForEvent("CONNECTED", kWait));
            EXPECT_TRUE(device->Ready());
            // What follows belongs to an encoder that stayed plugged in.
            break;
        }
        ASSERT_TRUE(WaitCalls(
            [](const auto& c) { return Letters(c).find("WWWWWWPIG") != std::string::npos; },
            before));
        EXPECT_TRUE(device->Ready());
        // The reinitialisation ran without a disconnect, so there is no new CONNECTED event
        // either.
        EXPECT_EQ(Count("CONNECTED"), 0u);
        // The period starts again: six failures now answer 1006.
        r = velt_test::Call(device, "ReadCard", {}, kWait);
        EXPECT_EQ(r.code, 1006);
        // The one counted here is from the write above; the read added none.
        EXPECT_EQ(Count("RESETDEVICE"), 1u);
    }
}

TEST_F(EncodixTest, KeepAliveReadsOncePerPeriodWhileIdle) {
    StartConnected();
    // The times of the reads alone. The test sends no request, so each R in the log is a
    // keep-alive.
    auto keepAlives = [](const std::vector<EncoderCall>& c) {
        std::vector<long> at;
        for (const EncoderCall& call : c)
            if (call.command == "R") at.push_back(call.ms);
        return at;
    };
    ASSERT_TRUE(WaitCalls([&](const auto& c) { return keepAlives(c).size() >= 3; }, 0,
                          kWait + 3 * kKeepAlive));
    std::vector<EncoderCall> calls = sim.Calls();
    EXPECT_EQ(Letters(calls).substr(0, 4), "PIGR");
    std::vector<long> at = keepAlives(calls);
    for (size_t i = 1; i < at.size(); ++i) {
        // The lower bound has a millisecond of slack. The upper one allows a whole second more,
        // for a busy machine.
        EXPECT_GE(at[i] - at[i - 1], kKeepAlive.count() - 1);
        EXPECT_LT(at[i] - at[i - 1], kKeepAlive.count() + 1000);
    }
}

// ---- statuses that are no success ------------------------------------------------------

TEST_F(EncodixTest, OnlyAStatusOfZeroIsSuccess) {
    StartConnected();
    ASSERT_EQ(sim.Command("card 1 11111111"), "OK");
    ASSERT_EQ(velt_test::Call(device, "ReadCard", {}, kWait).ByName()["Tarjeta"], "11111111");

    // Longer than the 65 characters the device is expected to keep of a message without an end
    // mark.
    const std::string longMessage(80, 'm');
    // The status text the library writes, its message, and the value NOTAG must carry. "0abc"
    // starts with a zero and 65536 becomes 0 when cut to 16 bits, so a loose conversion would take
    // either for success.
    struct Case {
        const char* status;
        std::string message;
        std::string notag;
    } cases[] = {
        {"\"\"", "empty", "empty"},
        {"abc", "letters", "letters"},
        {"0abc", "trailing", "trailing"},
        {"65536", "wraps", "wraps"},
        {"~", "", ""},  // the library writes no status at all
        {"1111111111111111", longMessage, longMessage.substr(0, 65)},  // no terminators
    };
    // Differs from the card read before, so a value left over from that read could not pass for
    // the result at the end.
    ASSERT_EQ(sim.Command("card 1 22222222"), "OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        host.ClearEvents();
        // Every read answers it (a keep-alive read may take some of them).
        ASSERT_EQ(sim.Command(std::string("answer R 1000 ") + c.status + " " + c.message), "OK");
        Response r = velt_test::Call(device, "ReadCard", {}, kWait);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.code, 1006);
        EXPECT_TRUE(r.params.empty());
        EXPECT_EQ(Values("NOTAG"), std::vector<std::string>(5, c.notag));
    }
    // Ends the forced answers: the next read gets the real card, although it was there all the
    // time.
    ASSERT_EQ(sim.Command("answer R 0 0"), "OK");
    EXPECT_EQ(velt_test::Call(device, "ReadCard", {}, kWait).ByName()["Tarjeta"], "22222222");

    // A write whose status wraps to 0 is no write: it is tried again.
    host.ClearEvents();
    ASSERT_EQ(sim.Command("answer W 1 65536 wrapped"), "OK");
    Response r = velt_test::Call(device, "WriteCard", {{"Tarjeta", "33"}}, kWait);
    EXPECT_EQ(r.code, 0);
    // One wrapped status gives one NOTAG, and the second try then succeeds and answers 0.
    EXPECT_EQ(Values("NOTAG"), std::vector<std::string>{"wrapped"});
}

// ---- a request given up --------------------------------------------------------------------

TEST_F(EncodixTest, AnAbortedWriteNeverEncodesACardPresentedLater) {
    StartConnected();
    ASSERT_TRUE(velt_test::Invoke(device, "WriteCard", {{"Tarjeta", "BEEF"}}));
    // The first failed try is over, so the abort meets a write that is waiting to be repeated.
    ASSERT_TRUE(host.WaitForEvent("NOTAG", kWait));
    ASSERT_TRUE(velt_test::Invoke(device, ""));  // Abort
    // The request is given up: the device no longer reads "Busy".
    ASSERT_TRUE(velt_test::WaitUntil(
        [&] { return velt_test::StatusValue(device, "Value") == "Ready"; }, kWait));
    // Taken once the device is idle again. The W in this part shows that the write had really
    // started; the calls after it must contain none.
    std::vector<EncoderCall> calls = sim.Calls();
    const size_t before = calls.size();
    EXPECT_LT(Find(calls, "W"), calls.size());

    // The card is presented after the abort, so a write still pending would now succeed and
    // replace CAFE by BEEF.
    ASSERT_EQ(sim.Command("card 1 CAFE"), "OK");
    // A keep-alive read that finds the card: the device is idle, and its retries are long over.
    ASSERT_TRUE(WaitCalls(
        [](const auto& c) {
            return std::any_of(c.begin(), c.end(), [](const EncoderCall& call) {
                return call.command == "R" && call.status == "0";
            });
        },
        before, kWait + kKeepAlive));
    std::vector<EncoderCall> after = CallsSince(before);
    EXPECT_EQ(Find(after, "W"), after.size()) << Letters(after);
    EXPECT_EQ(sim.Command("show 1"), "OK plugged=1 initialised=1 format=A setup=A card=CAFE");
    Response none;
    // The aborted request gets no answer at all, not even an error code.
    EXPECT_FALSE(velt_test::Collect(device, none, Ms(0)));
    // Fewer than the five events of a full run of tries: the abort cut them short.
    EXPECT_LT(Count("NOTAG"), 5u);
}

TEST_F(EncodixTest, ANewRequestReplacesAFailingWrite) {
    StartConnected();
    // The card is there, but writing it keeps failing, slowly.
    ASSERT_EQ(sim.Command("card 1 CAFE"), "OK");
    // The refusals far outnumber the six tries of a request, so the write cannot succeed.
    ASSERT_EQ(sim.Command("answer W 1000 3 write refused"), "OK");
    // Each write takes 100 ms, which makes it likely that the new request arrives while one is in
    // progress.
    ASSERT_EQ(sim.Command("delay W 100"), "OK");
    ASSERT_TRUE(velt_test::Invoke(device, "WriteCard", {{"Tarjeta", "BEEF"}}));
    ASSERT_TRUE(host.WaitForEvent("NOTAG", kWait));
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    // The write is dropped unanswered; the read is carried out.
    Response r;
    ASSERT_TRUE(velt_test::Collect(device, r, kWait));
    // The first answer collected is already the one for the read, so the write left none in front
    // of it.
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["Tarjeta"], "CAFE");
    // Marks the end of the answered read. The next R after it is a keep-alive, which shows that
    // the device has become idle.
    const size_t answered = sim.Calls().size();
    EXPECT_LT(Count("NOTAG"), 5u);
    // No write follows, and the device is idle again.
    ASSERT_TRUE(WaitCalls([](const auto& c) { return Find(c, "R") < c.size(); }, answered,
                          kWait + kKeepAlive));
    std::vector<EncoderCall> after = CallsSince(answered);
    EXPECT_EQ(Find(after, "W"), after.size()) << Letters(after);
    Response none;
    EXPECT_FALSE(velt_test::Collect(device, none, Ms(0)));
}

// ---- the library itself ---------------------------------------------------------------

// Without a stand-in loaded by the test: what the plug-in loads is all there is.
class EncodixLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = TempDir("encodix-load");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    RecordingHost host;
    std::string dir;
};

TEST_F(EncodixLoadTest, TheLibraryAndItsSocketGoWithTheDevice) {
    const std::string socket = dir + "/hidlibx.sock";
    ASSERT_EQ(setenv("VELT_SIM_HIDLIBX", socket.c_str(), 1), 0);
    const std::string standIn = PluginLoader::BuiltPlugin("hidlibx");
    // If the library were already loaded, the two later checks on it would say nothing about the
    // plug-in.
    ASSERT_FALSE(PluginLoader::IsLoaded(standIn));
    {
        PluginLoader plugin(PluginLoader::BuiltPlugin("encodix"), host);
        ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
        DLLDriver* device = plugin.Init(kDevice, kId);
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(PluginLoader::IsLoaded(standIn));
        std::string answer;
        // This test holds no handle on the library, so the card is put in over the socket.
        ASSERT_TRUE(velt_sim::SendControlLine(socket, "card 1 0042", answer));
        EXPECT_EQ(answer, "OK");
        ASSERT_TRUE(host.WaitForEvent("CONNECTED", kWait));
        Response r = velt_test::Call(device, "ReadCard", {}, kWait);
        EXPECT_EQ(r.ByName()["Tarjeta"], "0042");
        EXPECT_EQ(plugin.Finish(), 0);
        EXPECT_TRUE(plugin.Unload());
    }
    // The plug-in held the last reference, so the library must be gone once it is unloaded.
    EXPECT_FALSE(PluginLoader::IsLoaded(standIn));
    struct stat st;
    // lstat looks at the name itself, so even a link left at this path would count.
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "the control socket is left behind";
    // The variable is process-wide and would otherwise reach the tests that run later.
    unsetenv("VELT_SIM_HIDLIBX");
}

TEST_F(EncodixLoadTest, AMissingLibraryOrEntryPointFailsInitWith1013) {
    // logged lists texts that must all occur in the one line written to the trace log: the
    // library's name and the reason, either the loader's message or the missing symbol.
    struct Case {
        const char* name;
        const char* copyAsLibrary;  // nullptr: no library beside the plug-in
        std::vector<std::string> logged;
    } cases[] = {
        {"missing", nullptr, {"libhidlibx.so", "cannot open shared object file"}},
        {"no ProgCmd", "hidlibx_noentry", {dir + "/" + "libhidlibx.so", "ProgCmd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLog();
        // Takes away the library copied for the case before; when there is none, this does
        // nothing.
        fs::remove(dir + "/libhidlibx.so");
        // A copy of the plug-in in a folder of its own: its own folder is searched first,
        // then the system's search, which has no such library either.
        const std::string copy = dir + "/libencodix-" + std::to_string(&c - cases) + ".so";
        // The index of the case, 0 or 1, is part of the name, so the copy does not collide with
        // the earlier one.
        fs::copy_file(PluginLoader::BuiltPlugin("encodix"), copy);
        if (c.copyAsLibrary)
            fs::copy_file(PluginLoader::BuiltPlugin(c.copyAsLibrary), dir + "/libhidlibx.so");
        PluginLoader plugin(copy, host);
        ASSERT_TRUE(plugin.Loaded()) << plugin.Error();
        int thrown = 0;
        // Init reports the failure by throwing its code as an int. Without an exception thrown
        // stays 0 and the comparison fails.
        try {
            plugin.Init(kDevice, kId);
        } catch (int code) {
            thrown = code;
        }
        EXPECT_EQ(thrown, 1013);
        std::vector<std::string> lines = host.LogLines();
        // Fatal, since lines[0] is read next; one failure must give exactly one line.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Encodix: cannot use the encoder library ", 0), 0u) << lines[0];
        for (const std::string& part : c.logged)
            EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
        // The library was freed again at once.
        EXPECT_FALSE(PluginLoader::IsLoaded(dir + "/libhidlibx.so"));
        // Finish still succeeds after a failed Init, and the plug-in can be unloaded as usual.
        EXPECT_EQ(plugin.Finish(), 0);
        EXPECT_TRUE(plugin.Unload());
        EXPECT_FALSE(PluginLoader::IsLoaded(copy));
    }
}

}  // namespace
