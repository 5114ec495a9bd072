// Commands, execution results and the reconnection of a broken TCP link, against the
// simulated controller through the loaded library.
#include <functional>

#include "sim_faults.h"
#include "tcp_fixture.h"

using namespace kovrtest;
using ctlsim::FaultKind;

namespace {

constexpr uint16_t kUserCount = 0x1017;  // answers the number of users
constexpr uint16_t kConnectTest = 0x1001;
constexpr int kLateMs = 2 * static_cast<int>(kTcpLimit.count());

}  // namespace

// Over TCP a command that is not accepted costs one new connection (the old one reset), one
// new session and one resend; the second outcome is given.
TEST_F(TcpLink, CommandOutcomesAndTheResendOnANewConnection) {
    struct Case {
        const char* name;
        std::vector<ctlsim::Fault> faults;
        bool refuseReconnect;
        int result;
        int error;
        int connections;   // accepted by the controller
        int sends;         // of the command
        bool resetByHost;  // the first connection ended by the link's abortive close
    };
    const int cmd = kUserCount;
    // clang-format off
    const Case cases[] = {
        {"accepted", {}, false, 1, 0, 1, 1, false},
        {"refused twice", {OnCommand(FaultKind::AckStatus, cmd, 2)}, false, 0, 8, 2, 2, true},
        {"refused once", {OnCommand(FaultKind::AckStatus, cmd, 2, 1)}, false, 1, 0, 2, 2, true},
        {"status 3 twice", {OnCommand(FaultKind::AckStatus, cmd, 3)}, false, 0, 0, 2, 2, true},
        {"status 0xFFFF: read, not accepted", {OnCommand(FaultKind::AckStatus, cmd, 0xFFFF)}, false,
         0, 0, 2, 2, true},
        {"no acknowledgement twice", {OnCommand(FaultKind::NoAck, cmd)}, false, -1, 0, 2, 2, true},
        {"no acknowledgement once", {OnCommand(FaultKind::NoAck, cmd, 0, 1)}, false, 1, 0, 2, 2,
         true},
        {"slow acknowledgement", {OnCommand(FaultKind::DelayAck, cmd, 50)}, false, 1, 0, 1, 1,
         false},
        {"acknowledgement too late once", {OnCommand(FaultKind::DelayAck, cmd, kLateMs, 1)}, false,
         1, 0, 2, 2, true},
        {"acknowledgement with a bad sum", {OnCommand(FaultKind::BadChecksum, cmd)}, false, -1, 0,
         2, 2, true},
        {"acknowledgement of another machine", {OnCommand(FaultKind::OtherMachineId, cmd)}, false,
         -1, 0, 2, 2, true},
        {"closed on the command", {OnCommand(FaultKind::Close, cmd)}, false, -1, 0, 2, 2, false},
        {"reset on the command once", {OnCommand(FaultKind::Reset, cmd, 0, 1)}, false, 1, 0, 2, 2,
         false},
        {"reconnection refused", {OnCommand(FaultKind::Close, cmd)}, true, -1, 8, 1, 1, false},
        {"new session refused",
         {OnCommand(FaultKind::AckStatus, cmd, 2), OnCommand(FaultKind::AckStatus, 0x52, 2)}, false,
         -1, 6, 2, 1, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        ASSERT_EQ(Open(), 1);
        for (const auto& f : c.faults) sim->Faults().Add(f);
        if (c.refuseReconnect) {
            ASSERT_TRUE(sim->SetRefuse(true));
        }
        EXPECT_EQ(k.SendCommandX(kUserCount, 0, 0), c.result);
        EXPECT_EQ(k.GetLastErrorX(), c.error);
        EXPECT_EQ(Count(" accept"), c.connections);
        EXPECT_EQ(Count("<cmd 0x1017 0 0"), c.sends);
        EXPECT_EQ(Has("1 peer-reset"), c.resetByHost);
    }
}

TEST_F(TcpLink, ATimedOutResultMakesTheNextCommandReconnectFirst) {
    ASSERT_EQ(Open(), 1);
    sim->Faults().Add(OnCommand(FaultKind::NoResult, kUserCount, 0, 1));
    ASSERT_EQ(k.SendCommandX(kUserCount, 0, 0), 1);
    short result = 7;
    uint32_t value = 7;
    EXPECT_EQ(k.RecExeResultX(&result, &value), -1);
    EXPECT_EQ(k.GetLastErrorX(), 0);
    ASSERT_EQ(k.SendCommandX(kConnectTest, 0, 0), 1);
    ASSERT_EQ(k.RecExeResultX(&result, &value), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value, 0u);
    std::vector<std::string> expected = SessionLines(1);
    for (const char* l : {"1<cmd 0x1017 0 0", "1>ack 1", "1 peer-reset"}) expected.push_back(l);
    for (const auto& l : SessionLines(2)) expected.push_back(l);
    for (const char* l : {"2<cmd 0x1001 0 0", "2>ack 1", "2>res 0 0"}) expected.push_back(l);
    EXPECT_EQ(Trace(), expected);
}

// Which failed results leave the connection in use and which make the next command
// reconnect: only a failed receive (a time-out, the peer gone) breaks the link.
TEST_F(TcpLink, ExecutionResultOutcomes) {
    struct Case {
        const char* name;
        ctlsim::Fault fault;
        int rc;
        short result;
        uint32_t value;
        bool reconnects;
    };
    // Frames the controller sends: 1 and 2 open the session, 3 acknowledges the command,
    // 4 is its result.
    // clang-format off
    const Case cases[] = {
        {"result and value", OnCommand(FaultKind::DelayAck, 0xFFFF), 1, 0, 3, false},
        {"positive result", OnCommand(FaultKind::ResultOverride, kUserCount, 5), 1, 5, 3, false},
        {"negative result", OnCommand(FaultKind::ResultOverride, kUserCount, -3), 1, -3, 3, false},
        {"slow result", OnCommand(FaultKind::DelayResult, kUserCount, 50), 1, 0, 3, false},
        {"no result", OnCommand(FaultKind::NoResult, kUserCount), -1, 0, 0, true},
        {"result too late", OnCommand(FaultKind::DelayResult, kUserCount, kLateMs), -1, 0, 0, true},
        {"bad sum", OnFrame(FaultKind::BadChecksum, 4), -1, 0, 0, false},
        {"another machine", OnFrame(FaultKind::OtherMachineId, 4), -1, 0, 0, false},
        {"short result", OnFrame(FaultKind::ShortFrame, 4), -1, 0, 0, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        sim->Users().Preset(3);
        ASSERT_EQ(Open(), 1);
        sim->Faults().Add(c.fault);
        ASSERT_EQ(k.SendCommandX(kUserCount, 0, 0), 1);
        short result = 99;
        uint32_t value = 99;
        EXPECT_EQ(k.RecExeResultX(&result, &value), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(value, c.value);
        }
        EXPECT_EQ(k.GetLastErrorX(), 0);
        sim->Faults().Clear();
        EXPECT_EQ(k.SendCommandX(kConnectTest, 0, 0), 1);
        EXPECT_EQ(Count(" accept"), c.reconnects ? 2 : 1);
        EXPECT_EQ(Has("1 peer-reset"), c.reconnects);
    }
}

TEST_F(TcpLink, ResultOutputsMayBeNull) {
    sim->Users().Preset(2);
    ASSERT_EQ(Open(), 1);
    for (int i = 0; i < 3; ++i) {
        short result = 9;
        uint32_t value = 9;
        ASSERT_EQ(k.SendCommandX(kUserCount, 0, 0), 1);
        EXPECT_EQ(k.RecExeResultX(i == 0 ? nullptr : &result, i == 1 ? nullptr : &value), 1);
        if (i == 0) {
            EXPECT_EQ(value, 2u);
        } else if (i == 1) {
            EXPECT_EQ(result, 0);
        }
    }
    ASSERT_EQ(k.SendCommandX(kUserCount, 0, 0), 1);
    EXPECT_EQ(k.RecExeResultX(nullptr, nullptr), 1);
    // All results were taken: the stream is still in step.
    short result = 9;
    uint32_t value = 9;
    ASSERT_EQ(k.SendCommandX(kUserCount, 0, 0), 1);
    ASSERT_EQ(k.RecExeResultX(&result, &value), 1);
    EXPECT_EQ(value, 2u);
}

TEST_F(TcpLink, CommandsOfTheController) {
    EXPECT_EQ(k.ReceiveAvailableX(), 0);  // no socket
    ASSERT_EQ(Open(), 1);
    EXPECT_EQ(k.ReceiveAvailableX(), 0);
    ASSERT_TRUE(sim->PushCommand(0x2001, 0xFFFF, 0x80000001u));
    ASSERT_TRUE(WaitReadable(k));
    short command = 0, param1 = 0;
    int param2 = 0;
    ASSERT_EQ(k.ReceiveCommandX(&command, &param1, &param2), 1);
    EXPECT_EQ(command, 0x2001);
    EXPECT_EQ(param1, -1);
    EXPECT_EQ(static_cast<uint32_t>(param2), 0x80000001u);
    EXPECT_EQ(k.ReceiveAvailableX(), 0);

    // Null outputs are skipped; the frame is still taken whole.
    ASSERT_TRUE(sim->PushCommand(0x2002, 1, 2));
    EXPECT_EQ(k.ReceiveCommandX(nullptr, nullptr, nullptr), 1);
    ASSERT_TRUE(sim->PushCommand(0x2003, 3, 4));
    EXPECT_EQ(k.ReceiveCommandX(&command, nullptr, nullptr), 1);
    EXPECT_EQ(command, 0x2003);

    // A command frame of another machine: -1; nothing comes: -1 at the limit.
    sim->SetMachineId(5);
    ASSERT_TRUE(sim->PushCommand(0x2004, 5, 6));
    command = 0;
    EXPECT_EQ(k.ReceiveCommandX(&command, &param1, &param2), -1);
    EXPECT_EQ(command, 0);
    EXPECT_EQ(k.ReceiveCommandX(&command, &param1, &param2), -1);
    EXPECT_EQ(k.GetLastErrorX(), 0);
}
