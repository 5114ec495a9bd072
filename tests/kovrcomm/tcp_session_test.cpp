// Opening the TCP link: connection, session opening and their error codes, against the
// simulated controller through the loaded library.
#include <dirent.h>

#include <functional>

#include "sim_faults.h"
#include "stuck_listener.h"
#include "tcp_fixture.h"

using namespace kovrtest;
using ctlsim::FaultKind;

namespace {

// The count takes in "." and ".." and the descriptor opendir itself holds. That surplus is the
// same on each call, so compare two counts rather than read one as an exact number.
int OpenFds() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

// Each row gets a fresh controller, opens once and compares the return value, the error and the
// whole trace. Once the connection is made, a failed opening gives 7 whatever the cause; a refused
// connection gives 8. Faults on frame 2 hit the result, because the controller's first frame is
// the acknowledgement.
TEST_F(TcpLink, SessionOpeningOutcomes) {
    struct Case {
        const char* name;
        // How the controller turns down a wrong key: Refuse answers with acknowledgement status 2
        // and no result, ResultMinus1 acknowledges with 1 and then sends result -1.
        ctlsim::WrongKey wrongKey;
        uint32_t key;
        std::function<void(ctlsim::ControllerSim&)> setup;
        int result;
        int error;
        std::vector<std::string> trace;
    };
    const auto refuse = ctlsim::WrongKey::Refuse;
    const auto minus1 = ctlsim::WrongKey::ResultMinus1;
    const auto none = [](ctlsim::ControllerSim&) {};
    // The inner lambda holds its own copy of the fault, since the parameter is gone by the time
    // the row runs.
    const auto fault = [](ctlsim::Fault f) {
        return [f](ctlsim::ControllerSim& s) { s.Faults().Add(f); };
    };
    const std::string open = "1<cmd 0x52 0 1234";
    // clang-format off
    const Case cases[] = {
        {"right key", refuse, kKey, none, 1, 0, SessionLines(1)},
        {"wrong key refused", refuse, 99, none, 0, 7, {"1 accept", "1<cmd 0x52 0 99", "1>ack 2"}},
        {"wrong key answered -1", minus1, 99, none, 0, 7,
         {"1 accept", "1<cmd 0x52 0 99", "1>ack 1", "1>res -1 0"}},
        {"opening refused: 7, not 8", refuse, kKey, fault(OnCommand(FaultKind::AckStatus, 0x52, 2)),
         0, 7, {"1 accept", open, "1>ack 2"}},
        {"acknowledged with status 3", refuse, kKey,
         fault(OnCommand(FaultKind::AckStatus, 0x52, 3)), 0, 7, {"1 accept", open, "1>ack 3"}},
        {"no acknowledgement", refuse, kKey, fault(OnCommand(FaultKind::NoAck, 0x52)), 0, 7,
         {"1 accept", open}},
        {"no result", refuse, kKey, fault(OnCommand(FaultKind::NoResult, 0x52)), 0, 7,
         {"1 accept", open, "1>ack 1"}},
        {"positive result", refuse, kKey, fault(OnCommand(FaultKind::ResultOverride, 0x52, 3)), 0,
         7, {"1 accept", open, "1>ack 1", "1>res 3 0"}},
        {"acknowledgement with a bad sum", refuse, kKey,
         fault(OnCommand(FaultKind::BadChecksum, 0x52)), 0, 7,
         {"1 accept", open, "1>ack 1 !sum", "1>res 0 0"}},
        {"result of another machine", refuse, kKey, fault(OnFrame(FaultKind::OtherMachineId, 2)), 0,
         7, {"1 accept", open, "1>ack 1", "1>res 0 0 !id"}},
        {"short result", refuse, kKey, fault(OnFrame(FaultKind::ShortFrame, 2)), 0, 7,
         {"1 accept", open, "1>ack 1", "1>res 0 0 !short"}},
        {"closed on the opening", refuse, kKey, fault(OnCommand(FaultKind::Close, 0x52)), 0, 7,
         {"1 accept", open, "1 close"}},
        {"connection refused", refuse, kKey,
         [](ctlsim::ControllerSim& s) { ASSERT_TRUE(s.SetRefuse(true)); }, 0, 8, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The controller keeps kKey in every row, so a row's key of 99 is the wrong one.
        StartSim({1, kKey, c.wrongKey});
        // Has to run after StartSim, which replaces the controller, and before Open, so that the
        // fault meets the opening itself.
        c.setup(*sim);
        EXPECT_EQ(Open(c.key), c.result);
        EXPECT_EQ(k.GetLastErrorX(), c.error);
        // The controller may still be answering a frame the link has rejected.
        if (!c.trace.empty()) sim->WaitForLine(c.trace.back(), std::chrono::seconds(5));
        // Comparing the full trace also shows that a failed opening is not retried: there is one
        // command line and no "2 accept", unlike an ordinary command, which is resent on a new
        // connection.
        EXPECT_EQ(Trace(), c.trace);
    }
}

TEST_F(TcpLink, TheOpeningCommandCarriesTheKeyByteForByte) {
    ASSERT_EQ(Open(), 1);
    auto records = sim->Records();
    ASSERT_GE(records.size(), 2u);
    // Record 0 is the accept, so record 1 is the first frame. Numbers go low byte first: machine
    // id 1 is 01 00, command 0x52 is 52 00 and key 1234 (0x04D2) begins D2 04. The last two bytes
    // are the sum of the fourteen before them, 698 or 0x02BA, sent as BA 02.
    EXPECT_EQ(records[1].bytes,
              (std::vector<uint8_t>{0x55, 0xAA, 0x01, 0x00, 0x79, 0x19, 0x52, 0x00, 0xD2, 0x04,
                                    0x00, 0x00, 0x00, 0x00, 0xBA, 0x02}));
}

// A listener whose accept queue is full drops further connection attempts: the connect
// runs into its limit.
TEST_F(TcpLink, AConnectionThatNeverCompletesIsError5) {
    StuckListener stuck;
    ASSERT_NE(stuck.Port(), 0);
    // Called directly because Open would go to the simulator's port. Running into the limit gives
    // 5, where a refused connection gives 8.
    EXPECT_EQ(k.StartUdpX(kLoopback, stuck.Port(), kKey), 0);
    EXPECT_EQ(k.GetLastErrorX(), 5);
}

TEST_F(TcpLink, AnotherStartClosesTheOpenLink) {
    ASSERT_EQ(Open(), 1);
    // Taken with one link already open, so the count stays equal only if each later start gives
    // back the descriptors of the link it replaces.
    const int fds = OpenFds();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Open(), 1);
    EXPECT_EQ(OpenFds(), fds);
    // Each earlier connection was closed (in order) before the next one opened.
    auto trace = Trace();
    // Five opens in all: connections 1 to 4 must have ended, while the fifth stays up until EndX
    // below.
    for (int n = 1; n <= 4; ++n) {
        auto closed = std::find(trace.begin(), trace.end(), std::to_string(n) + " peer-closed");
        auto next = std::find(trace.begin(), trace.end(), std::to_string(n + 1) + " accept");
        ASSERT_NE(closed, trace.end()) << n;
        EXPECT_LT(closed, next) << n;
    }
    EXPECT_EQ(k.EndX(), 0);
    // The controller notes the close in its own time, so the line is waited for.
    EXPECT_TRUE(sim->WaitForLine("5 peer-closed", std::chrono::seconds(5)));
}

// The machine id goes into every frame sent and must be in every frame taken.
TEST_F(TcpLink, MachineIdOfEveryFrame) {
    EXPECT_EQ(k.SetMachineIDX(7), 7);
    EXPECT_EQ(Open(), 0);  // the controller (id 1) does not answer frames of machine 7
    EXPECT_EQ(k.GetLastErrorX(), 7);
    auto records = sim->Records();
    // The controller logs the 16-byte frame as bad and sends nothing back, so the opening fails
    // for want of an acknowledgement. This must hold before records[1] is read.
    ASSERT_EQ(Trace(), (std::vector<std::string>{"1 accept", "1<bad 16"}));
    EXPECT_EQ(records[1].bytes[2], 7);
    EXPECT_EQ(records[1].bytes[3], 0);

    StartSim({7, kKey, ctlsim::WrongKey::Refuse});
    // StartSim has put the link back to machine id 1, so the id must be set again before opening.
    EXPECT_EQ(k.SetMachineIDX(7), 7);
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(k.SendCommandX(0x1001, 0, 0), 1);
    short result = -5;
    EXPECT_EQ(k.RecExeResultX(&result, nullptr), 1);
    EXPECT_EQ(result, 0);
    // Records without bytes, such as an accept, are not frames and have no id to check.
    for (const auto& r : sim->Records())
        if (!r.bytes.empty()) {
            EXPECT_EQ(r.bytes[2], 7) << r.line;
        }

    // Answers carrying machine id 1 are now rejected.
    sim->Faults().Add(OnCommand(FaultKind::OtherMachineId, 0x1017, 1));
    // The fault has no limit on its times, so the acknowledgement of the resend carries the wrong
    // id too and the command fails with -1.
    EXPECT_EQ(k.SendCommandX(0x1017, 0, 0), -1);
    EXPECT_EQ(Count(">ack 1 !id"), 2);  // once, then once more on a new connection
    // The cast lets the comparison hold even if the id comes back as a negative 16-bit value.
    EXPECT_EQ(static_cast<unsigned short>(k.SetMachineIDX(0xFFFF)), 0xFFFF);
}

// Each row first plants error 8 with a refused opening, then makes one call and looks at what is
// left of it. The calls need not succeed; several are given no open link or a bad length.
TEST_F(TcpLink, EveryExportButGetLastErrorClearsTheError) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    uint8_t buffer[16] = {};
    short s = 0;
    int i = 0;
    // clang-format off
    const Case cases[] = {
        {"StartComPollingX", [&] { k.StartComPollingX(0, 0); }},
        {"StartComX", [&] { k.StartComX(0, 0); }},
        {"StartUdpX", [&] { Open(); }},
        {"SetMachineIDX", [&] { k.SetMachineIDX(1); }},
        {"SendCommandX", [&] { k.SendCommandX(0x1001, 0, 0); }},
        {"RecExeResultX", [&] { k.RecExeResultX(nullptr, nullptr); }},
        {"SendDataPollingX", [&] { k.SendDataPollingX(buffer, 1); }},
        {"RecDataPollingX", [&] { k.RecDataPollingX(buffer, 1); }},
        {"SendDataX", [&] { k.SendDataX(buffer, -1); }},
        {"RecDataX", [&] { k.RecDataX(buffer, -1); }},
        {"SendBigDataX", [&] { k.SendBigDataX(buffer, 0); }},
        {"RecBigDataX", [&] { k.RecBigDataX(buffer, 0); }},
        {"ComWakeUpX", [&] { k.ComWakeUpX(); }},
        {"EndX", [&] { k.EndX(); }},
        {"ReceiveAvailableX", [&] { k.ReceiveAvailableX(); }},
        {"ReceiveCommandX", [&] { k.ReceiveCommandX(&s, &s, &i); }},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->SetRefuse(true));
        EXPECT_EQ(Open(), 0);
        ASSERT_EQ(k.GetLastErrorX(), 8);
        EXPECT_EQ(k.GetLastErrorX(), 8);  // reading does not clear it
        // Connections must be accepted again before the call, or the StartUdpX row would earn a
        // new 8 of its own.
        ASSERT_TRUE(sim->SetRefuse(false));
        c.call();
        // Each of these either succeeds or fails without an error code of its own.
        EXPECT_EQ(k.GetLastErrorX(), std::string(c.name).rfind("StartCom", 0) == 0 ? 1 : 0);
    }
}
