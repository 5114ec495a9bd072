// Dactyl on the stand-in sensor library and the simulated controller: the capture cycle's
// command sequence, its failures and their clean-up, the temporary user, the settings, the
// presence events, the sensor's opening and two devices sharing the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dactyl_fixture.h"

namespace dactyl_test {
namespace {

using ctlsim::Fault;
using ctlsim::FaultKind;

// The session's opening (sent by the link library), then the capture cycle's commands.
constexpr int kOpenSession = 0x52;
const std::vector<int> kReadSequence = {kOpenSession,
                                        ctlsim::kCmdConnectTest,
                                        ctlsim::kCmdGetUserCount,
                                        ctlsim::kCmdCheckUserId,
                                        ctlsim::kCmdEnrollStart,
                                        ctlsim::kCmdSendImage,
                                        ctlsim::kCmdEnrollStep,
                                        ctlsim::kCmdEnrollStep,
                                        ctlsim::kCmdEnrollEnd,
                                        ctlsim::kCmdReadTemplate,
                                        ctlsim::kCmdDeleteUser};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    for (const auto& s : list)
        if (s == item) return true;
    return false;
}

TEST_F(DactylTest, ReadCaptureSequenceTemplateAndImage) {
    DLLDriver* device = StartDactyl();
    ASSERT_NE(device, nullptr);
    using Texts = std::vector<std::pair<std::string, std::string>>;
    auto info = velt_test::Texts(plugin->Info());
    EXPECT_EQ(Texts(info.begin() + 1, info.end()),
              (Texts{{"Type", "Papilla"}, {"Tech", "FINGER"}, {"Maker", "BRULO"}}));
    EXPECT_EQ(velt_test::Texts(velt_test::Status(device)), (Texts{{"deviceSN", "LM7Q20D4"},
                                                                  {"Value", "Ready"},
                                                                  {"Image", "0"},
                                                                  {"Template", "0"},
                                                                  {"Finger", "0"}}));

    Response r = Call(device, "ReadFinger", {TextArg("Imagen", "1")});
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Commands(), kReadSequence);
    const std::vector<uint8_t> image = controller->Users().Image();
    ASSERT_EQ(image.size(), 65536u);
    const std::vector<uint8_t> templ = ctlsim::TemplateOf(image);
    EXPECT_EQ(Value(r, "Template"), std::string(templ.begin(), templ.end()));
    EXPECT_EQ(Value(r, "Image"), std::string(image.begin(), image.end()));
    EXPECT_EQ(Value(r, "Width"), "256");
    EXPECT_EQ(Value(r, "deviceSN"), "LM7Q20D4");
    // The presence statuses 5 and 9, then the outcome; the temporary user is gone.
    EXPECT_EQ(Events(device),
              (std::vector<std::string>{"FINGERON", "CORETOTOP", "CORETOCENTER", "ENROLL"}));
    EXPECT_EQ(controller->Users().Count(), 0);

    // The same finger again gives the same template; another finger another one.
    r = Call(device, "ReadFinger");
    EXPECT_EQ(Value(r, "Template"), std::string(templ.begin(), templ.end()));
    Sim("finger 2");
    r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(Value(r, "Template"), std::string(templ.begin(), templ.end()));
}

// Each step's failure: its event, the attempt used up, and the temporary user deleted once
// its enrolment started.
TEST_F(DactylTest, FailureAtEachStep) {
    struct Row {
        int command;  // the command whose first result is `result` (0: the capture fails)
        int result;
        const char* event;
        bool deleted;
    } rows[] = {
        {ctlsim::kCmdGetUserCount, -1, "NOT_READY", false},
        {ctlsim::kCmdEnrollStart, -1, "NOT_STARTED", false},
        {0, 0, "NOT_CAPTURED", true},
        {ctlsim::kCmdSendImage, -1, "NOT_ACCEPTED", true},
        {ctlsim::kCmdEnrollStep, -1, "NOT_ENROLLED_1", true},
        {ctlsim::kCmdEnrollEnd, -1, "NOT_ENROLL_END", true},
        {ctlsim::kCmdReadTemplate, -1, "NOT_TPL_READ", true},
        // Commands with data: any first result but 0 fails the step, as no data moves.
        {ctlsim::kCmdSendImage, 3, "NOT_ACCEPTED", true},
        {ctlsim::kCmdReadTemplate, 1, "NOT_TPL_READ", true},
    };
    Sim("presence");
    DLLDriver* device = StartDactyl(1);
    ASSERT_NE(device, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.event);
        controller->Faults().Clear();
        controller->ClearRecords();
        host.ClearEvents();
        if (row.command)
            controller->Faults().Add(
                Fault{FaultKind::ResultOverride, row.command, 0, row.result, 1});
        else
            Sim("finger 0");
        Response r = Call(device, "ReadFinger");
        EXPECT_EQ(r.code, 1006);
        EXPECT_EQ(Events(device), (std::vector<std::string>{row.event, "OPSTOP"}));
        std::vector<int> commands = Commands();
        EXPECT_EQ(commands.back() == ctlsim::kCmdDeleteUser, row.deleted);
        EXPECT_EQ(controller->Users().Count(), 0);
        Sim("finger 1");
        ASSERT_TRUE(WaitStatus(device, "Ready"));
    }
}

// The controller answers the template read with a positive first result and sends no
// template: no attempt succeeds, the request ends with 1006, and nothing of the template
// read by the request before is handed out, now or by a later GetFinger.
TEST_F(DactylTest, PositiveReadTemplateResultNeverHandsOutAStaleTemplate) {
    Sim("presence");
    DLLDriver* device = StartDactyl(2);
    ASSERT_NE(device, nullptr);
    Response good = Call(device, "ReadFinger");
    ASSERT_EQ(good.code, 0);
    ASSERT_EQ(Value(good, "Template").size(), 1404u);

    controller->Faults().Add(Fault{FaultKind::ResultOverride, ctlsim::kCmdReadTemplate, 0, 1, -1});
    for (const bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        controller->ClearRecords();
        host.ClearEvents();
        Response r = async ? Call(device, "ReadFinger", {TextArg("Sincro", "0")})
                           : Call(device, "ReadFinger");
        ASSERT_TRUE(r.received);
        if (async) {
            EXPECT_EQ(r.code, 0);
            ASSERT_TRUE(WaitEvent(device, "OPSTOP"));
            ASSERT_TRUE(WaitStatus(device, "Ready"));
            r = Call(device, "GetFinger");
        }
        EXPECT_EQ(r.code, 1006);
        EXPECT_TRUE(Names(r).empty()) << Value(r, "Template").size();
        EXPECT_EQ(Events(device),
                  (std::vector<std::string>{"NOT_TPL_READ", "NOT_TPL_READ", "OPSTOP"}));
        // Each attempt's temporary user was deleted right after the refused read, and the
        // controller sent no data.
        const std::vector<int> commands = Commands();
        std::vector<int> afterRead;
        for (size_t i = 0; i + 1 < commands.size(); ++i)
            if (commands[i] == ctlsim::kCmdReadTemplate) afterRead.push_back(commands[i + 1]);
        EXPECT_EQ(afterRead, (std::vector<int>{ctlsim::kCmdDeleteUser, ctlsim::kCmdDeleteUser}));
        EXPECT_EQ(commands.back(), ctlsim::kCmdDeleteUser);
        for (const auto& line : controller->Trace())
            EXPECT_EQ(line.find(">data"), std::string::npos) << line;
        EXPECT_EQ(controller->Users().Count(), 0);
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        EXPECT_EQ(velt_test::StatusValue(device, "Template"), "0");
    }
}

TEST_F(DactylTest, TemporaryUserId) {
    DLLDriver* device = StartDactyl(2);
    ASSERT_NE(device, nullptr);
    // Id 0 taken: the controller's free id is used, and only it is deleted.
    controller->Users().Preset(3);
    Response r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(controller->Users().Count(), 3);
    bool sawDelete3 = false;
    for (const auto& line : controller->Trace())
        sawDelete3 |= line.find("<cmd 0x1010 3 3") != std::string::npos;
    EXPECT_TRUE(sawDelete3);

    // A full controller: every attempt ends with NOT_READY.
    controller->Users().Preset(8000);
    host.ClearEvents();
    r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(Events(device), (std::vector<std::string>{"NOT_READY", "NOT_READY", "OPSTOP"}));

    // Id 0 taken and no free id given.
    controller->Users().Preset(1);
    controller->Faults().Add(
        Fault{FaultKind::ResultOverride, ctlsim::kCmdGetFreeUserId, 0, -1, -1});
    host.ClearEvents();
    r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(Events(device), (std::vector<std::string>{"NOT_READY", "NOT_READY", "OPSTOP"}));
}

TEST_F(DactylTest, VerifyMatchesPadsAndSurvivesALostLink) {
    DLLDriver* device = StartDactyl(1);
    ASSERT_NE(device, nullptr);
    Response read = Call(device, "ReadFinger");
    ASSERT_EQ(read.code, 0);
    const std::string templ = Value(read, "Template");
    ASSERT_EQ(templ.size(), 1404u);

    host.ClearEvents();
    Response r = Call(device, "VerifyFinger", {BinArg("Template", templ)});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(Contains(Events(device), "MATCHOK"));
    EXPECT_EQ(controller->Users().Count(), 0);

    // A short template goes out padded with zeros, not with the last template held.
    r = Call(device, "VerifyFinger", {BinArg("Template", templ.substr(0, 10))});
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(DataAfter(ctlsim::kCmdMatchTemplate), templ.substr(0, 10) + std::string(1394, '\0'));

    // The link lost in the match: a failed comparison, not a failure event.
    controller->Faults().Add(Fault{FaultKind::NoResult, ctlsim::kCmdMatchTemplate, 0, 0, 1});
    host.ClearEvents();
    r = Call(device, "VerifyFinger", {BinArg("Template", templ)});
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(Events(device), (std::vector<std::string>{"FINGERON", "CORETOTOP", "CORETOCENTER",
                                                        "NOTMATCHOK", "OPSTOP"}));

    // Nothing to compare with, or too much: 1006 at once, no capture.
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    const long captures = SimNumber("count LumiCapture");
    EXPECT_EQ(Call(device, "IdentifyFinger").code, 1006);
    EXPECT_EQ(Call(device, "VerifyFinger").code, 1006);
    EXPECT_EQ(Call(device, "VerifyFinger", {BinArg("Template", std::string(1405, 'x'))}).code,
              1006);
    EXPECT_EQ(SimNumber("count LumiCapture"), captures);
}

TEST_F(DactylTest, UnreachableControllerReopensAndEnds) {
    struct Row {
        const char* servidor;
        const char* puerto;
    } rows[] = {{"", nullptr}, {"127.0.0.1", "0"}, {"127.0.0.1", "70000"}, {"localhost", nullptr}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.servidor) + ":" + (row.puerto ? row.puerto : "-"));
        NextSetting("Servidor", row.servidor);
        if (row.puerto) NextSetting("Puerto", row.puerto);
        DLLDriver* device = StartDactyl(2);
        ASSERT_NE(device, nullptr);
        const long inits = SimNumber("count LumiInit");
        controller->ClearRecords();
        Response r = Call(device, "ReadFinger");
        EXPECT_EQ(r.code, 1006);
        EXPECT_EQ(Events(device),
                  (std::vector<std::string>{"NOT_CONNECTED", "NOT_CONNECTED", "OPSTOP"}));
        // Nothing dialled; the sensor closed and opened again after each failure.
        EXPECT_TRUE(controller->Trace().empty());
        EXPECT_GE(SimNumber("count LumiInit"), inits + 2);
        EXPECT_LE(SimNumber("open"), started);
        host.ClearEvents();
    }
}

TEST_F(DactylTest, ControllerDownUsesTheAttemptsAndEnds) {
    DLLDriver* device = StartDactyl(3);
    ASSERT_NE(device, nullptr);
    controller->Stop();
    Response r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(Events(device), (std::vector<std::string>{"NOT_CONNECTED", "NOT_CONNECTED",
                                                        "NOT_CONNECTED", "OPSTOP"}));
}

TEST_F(DactylTest, SensorOpenNeverInitialisesAnOpenHandle) {
    DLLDriver* device = StartDactyl(2);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(SimNumber("count LumiInit"), 1);
    EXPECT_EQ(SimNumber("open"), 1);
    // The image parameters fail once: the sensor is closed, opened once more, and the
    // request goes on with its second attempt.
    Sim("fail LumiGetImageParams 1");
    Response r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Events(device).front(), "NOT_GET_IMGPAR");
    EXPECT_EQ(SimNumber("count LumiInit"), 2);
    EXPECT_EQ(SimNumber("count LumiClose"), 1);
    EXPECT_EQ(SimNumber("open"), 1);
    // A sensor that cannot be configured stays closed until it can.
    Sim("fail LumiSetOption 3");
    Sim("fail LumiGetImageParams 1");
    r = Call(device, "ReadFinger");
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    EXPECT_EQ(SimNumber("open"), 1);
    EXPECT_EQ(SimNumber("count LumiInit") - SimNumber("count LumiClose"), 1);
}

TEST_F(DactylTest, PresenceEvents) {
    DLLDriver* device = StartDactyl();
    ASSERT_NE(device, nullptr);
    // No capture running: -2 and nothing raised.
    EXPECT_EQ(Sim("call 9"), "OK -2");
    Sim("presence 9 2 3 6 7 8 4 5");
    Response r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Events(device),
              (std::vector<std::string>{"FINGERON", "CORETOCENTER", "MATCHTIMEOUT", "FINGEROFF",
                                        "FINGERON", "CORETOBOTTON", "CORETOLEFT", "CORETORIGHT",
                                        "FINGEROFF", "FINGERON", "CORETOTOP", "ENROLL"}));
    EXPECT_EQ(velt_test::StatusValue(device, "Finger"), "1");
}

TEST_F(DactylTest, AsyncReadThenGetFinger) {
    DLLDriver* device = StartDactyl();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Call(device, "ReadFinger", {TextArg("Sincro", "0")}).code, 0);
    ASSERT_TRUE(WaitEvent(device, "ENROLL"));
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    Response r = Call(device, "GetFinger");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Value(r, "Template").size(), 1404u);
}

// Two devices of the library capture at once: one capture cycle at a time, so the
// controller sees two whole sequences one after the other.
TEST_F(DactylTest, TwoDevicesNeverInterleave) {
    DLLDriver* first = StartDactyl();
    DLLDriver* second = StartDactyl();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    Sim("delay 30");
    controller->ClearRecords();
    ASSERT_TRUE(Send(first, "ReadFinger"));
    ASSERT_TRUE(Send(second, "ReadFinger"));
    Response a = Next(first);
    Response b = Next(second);
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(Value(a, "Template"), Value(b, "Template"));
    std::vector<int> twice = kReadSequence;
    twice.insert(twice.end(), kReadSequence.begin(), kReadSequence.end());
    EXPECT_EQ(Commands(), twice);
    EXPECT_EQ(SimNumber("count overlap"), 0);
}

}  // namespace
}  // namespace dactyl_test
