// The serial link: the library loaded as its callers load it, on COM port 5, a link in a
// temporary ports folder to the pty of the simulated controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "controller_sim.h"
#include "exchange.h"
#include "kovrcomm_loader.h"
#include "pty_port.h"
#include "sim_faults.h"

using namespace kovrtest;
using ctlsim::FaultKind;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kCom = 5;

class SerialLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(ports.Path().empty());
        setenv("VELT_PORTS", ports.Path().c_str(), 1);
        StartSim();
    }
    void TearDown() override {
        link->EndX();
        if (watch >= 0) close(watch);
        if (sim) sim->Stop();
    }
    void StartSim(uint16_t machineId = 1) {
        link->EndX();
        link->SetMachineIDX(1);
        if (watch >= 0) close(watch);
        watch = -1;
        if (sim) sim->Stop();
        sim = std::make_unique<ctlsim::ControllerSim>(ctlsim::SimOptions{machineId, 0, {}});
        ASSERT_TRUE(sim->StartPty());
        ASSERT_TRUE(sim->Pty()->Link(kCom, ports.Path())) << sim->Pty()->Error();
        // A descriptor of our own on the line, only to see what waits in its input.
        watch = open(sim->Pty()->SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(watch, 0);
    }
    // Waits (bounded) until at least n bytes wait in the line's input.
    bool WaitQueued(int n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            int queued = 0;
            if (ioctl(watch, FIONREAD, &queued) == 0 && queued >= n) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int Count(const std::string& tail) const { return CountLines(*sim, tail); }
    // For a test that makes no wait of the link run out: the library whose waits are at full
    // length, so that a busy machine cannot make the link give up or send again.
    const Kovrcomm& Unhurried() {
        link->EndX();
        link = &KovrUnhurried();
        return *link;
    }

    velt_sim::PortsFolder ports;
    const Kovrcomm& k = Kovr();
    const Kovrcomm* link = &k;  // the library the test uses, ended between rows and at the end
    std::unique_ptr<ctlsim::ControllerSim> sim;
    int watch = -1;
};

}  // namespace

TEST_F(SerialLink, StartHandshakeOutcomes) {
    struct Case {
        const char* name;
        std::vector<ctlsim::Fault> faults;
        int baud;
        int result;
        int error;
        int attempts;
        long rate;  // the line rate the controller sees
    };
    const int start = 0x51;
    // clang-format off
    const Case cases[] = {
        {"accepted", {}, 9600, 1, 0, 1, 9600},
        {"rate 0 is 115200", {}, 0, 1, 0, 1, 115200},
        {"silent", {OnCommand(FaultKind::NoAck, start)}, 115200, 0, 6, 3, 115200},
        {"refused", {OnCommand(FaultKind::AckStatus, start, 2)}, 115200, 0, 8, 3, 115200},
        {"refused, then accepted", {OnCommand(FaultKind::AckStatus, start, 2, 1)}, 115200, 1, 0, 2,
         115200},
        {"refused once, then not accepted", {OnCommand(FaultKind::AckStatus, start, 2, 1),
         OnCommand(FaultKind::AckStatus, start, 3)}, 115200, 0, 8, 3, 115200},
        {"status 3", {OnCommand(FaultKind::AckStatus, start, 3)}, 115200, 0, 6, 3, 115200},
        {"bad sum", {OnCommand(FaultKind::BadChecksum, start)}, 115200, 0, 6, 3, 115200},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        for (const auto& f : c.faults) sim->Faults().Add(f);
        EXPECT_EQ(k.StartComX(kCom, c.baud), c.result);
        EXPECT_EQ(k.GetLastErrorX(), c.error);
        EXPECT_EQ(Count("<cmd 0x51 0 0"), c.attempts);
        EXPECT_EQ(sim->Pty()->LineRate(), c.rate);
    }
}

TEST_F(SerialLink, PortsThatDoNotOpen) {
    const std::string missing = ports.Path() + "/COM7";
    ASSERT_EQ(symlink("/nonexistent/tty", missing.c_str()), 0);
    EXPECT_EQ(k.StartComPollingX(7, 9600), 0);
    EXPECT_EQ(k.GetLastErrorX(), 1);
    EXPECT_EQ(k.StartComX(0, 9600), 0);
    EXPECT_EQ(k.GetLastErrorX(), 1);
    EXPECT_EQ(k.StartComPollingX(-3, 9600), 0);
    EXPECT_EQ(k.GetLastErrorX(), 1);

    // A rate the port refuses: error 2, and the port is released again.
    EXPECT_EQ(k.StartComPollingX(kCom, -1), 0);
    EXPECT_EQ(k.GetLastErrorX(), 2);
    EXPECT_EQ(k.StartComPollingX(kCom, 9600), 1);
    EXPECT_EQ(k.GetLastErrorX(), 0);
    EXPECT_EQ(k.EndX(), 0);

    // A port another program holds.
    int other = open(sim->Pty()->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(k.StartComPollingX(kCom, 9600), 0);
    EXPECT_EQ(k.GetLastErrorX(), 1);
    close(other);
    EXPECT_EQ(k.StartComPollingX(kCom, 9600), 1);
}

// On a serial line a command is written up to three times until it is accepted; nothing
// reconnects.
TEST_F(SerialLink, CommandOutcomes) {
    struct Case {
        const char* name;
        std::vector<ctlsim::Fault> faults;
        int result;
        int error;
        int sends;
    };
    const int cmd = 0x1017;
    // clang-format off
    const Case cases[] = {
        {"accepted", {}, 1, 0, 1},
        {"refused", {OnCommand(FaultKind::AckStatus, cmd, 2)}, 0, 8, 3},
        {"refused twice, then accepted", {OnCommand(FaultKind::AckStatus, cmd, 2, 2)}, 1, 0, 3},
        {"silent", {OnCommand(FaultKind::NoAck, cmd)}, 0, 0, 3},
        {"slow, within the limit", {OnCommand(FaultKind::DelayAck, cmd, 20)}, 1, 0, 1},
        {"status 3", {OnCommand(FaultKind::AckStatus, cmd, 3)}, 0, 0, 3},
        {"bad sum", {OnCommand(FaultKind::BadChecksum, cmd)}, -1, 0, 3},
        {"another machine", {OnCommand(FaultKind::OtherMachineId, cmd)}, -1, 0, 3},
        {"short acknowledgement", {OnCommand(FaultKind::ShortFrame, cmd)}, -1, 0, 3},
        {"line unplugged on the command", {OnCommand(FaultKind::Close, cmd)}, -1, 0, 1},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        ASSERT_EQ(k.StartComPollingX(kCom, 115200), 1);
        for (const auto& f : c.faults) sim->Faults().Add(f);
        EXPECT_EQ(k.SendCommandX(cmd, 0, 0), c.result);
        EXPECT_EQ(k.GetLastErrorX(), c.error);
        EXPECT_EQ(Count("<cmd 0x1017 0 0"), c.sends);
    }
}

TEST_F(SerialLink, MachineIdAndResults) {
    ASSERT_EQ(k.StartComX(kCom, 115200), 1);
    sim->Users().Preset(4);
    uint32_t value = 0;
    EXPECT_EQ(Exec(k, 0x1017, 0, &value), 0);
    EXPECT_EQ(value, 4u);

    // A result that never comes: -1 at the frame limit.
    sim->Faults().Add(OnCommand(FaultKind::NoResult, 0x1001, 0, 1));
    EXPECT_EQ(Exec(k, 0x1001, 0), -102);

    // Frames of machine 7 go unanswered by a controller of machine 1.
    EXPECT_EQ(k.SetMachineIDX(7), 7);
    EXPECT_EQ(k.SendCommandX(0x1001, 0, 0), 0);
    EXPECT_EQ(Count("<bad 16"), 3);

    StartSim(7);
    EXPECT_EQ(k.SetMachineIDX(7), 7);
    ASSERT_EQ(k.StartComX(kCom, 115200), 1);
    EXPECT_EQ(Exec(k, 0x1001, 0), 0);
    sim->Faults().Add(OnCommand(FaultKind::OtherMachineId, 0x1001, 1));
    EXPECT_EQ(k.SendCommandX(0x1001, 0, 0), -1);  // answers of machine 1 are not taken
}

// Input that waits on the line before a command is stale: the write drops it.
TEST_F(SerialLink, StaleInputIsDroppedBeforeEachWrite) {
    ASSERT_EQ(k.StartComPollingX(kCom, 115200), 1);
    for (int round = 0; round < 3; ++round) {
        Bytes junk = {0xA5, 0x5A, 0x01, 0x00, 0x02, 0x00, 0x02, 0x01, 0x33};  // a refusal, and more
        ASSERT_TRUE(sim->PushBytes(junk));
        ASSERT_TRUE(WaitQueued(static_cast<int>(junk.size())));
        EXPECT_EQ(Exec(k, 0x1001, 0), 0) << round;
    }
    EXPECT_EQ(Count("<cmd 0x1001 0 0"), 3);
}

// Big data back to back over the line: every byte of every frame arrives.
TEST_F(SerialLink, BlocksBothWays) {
    const Kovrcomm& k = Unhurried();
    ASSERT_EQ(k.StartComX(kCom, 115200), 1);
    for (unsigned round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Bytes image = ctlsim::SampleImage(round);
        ASSERT_EQ(Exec(k, ctlsim::kCmdSendImage, 0), 0);
        ASSERT_EQ(k.SendBigDataX(image.data(), static_cast<int>(image.size())), 1);
        short result = 9;
        ASSERT_EQ(k.RecExeResultX(&result, nullptr), 1);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sim->Users().Image(), image);
        EXPECT_EQ(Count("<data 1020"), 64 * static_cast<int>(round + 1));
        EXPECT_EQ(Count("<bad"), 0);
    }
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollStart, 9), 0);
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollEnd, 0), 0);
    Bytes templ(ctlsim::kTemplateSize);
    ASSERT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 9), 0);
    ASSERT_EQ(k.RecBigDataX(templ.data(), static_cast<int>(templ.size())), 1);
    EXPECT_EQ(templ, ctlsim::TemplateOf(ctlsim::SampleImage(2)));
}

TEST_F(SerialLink, WakeUpBursts) {
    struct Case {
        int baud;
        int bytes;
    };
    const Case cases[] = {{4800, 400}, {9600, 400}, {19200, 800}, {115200, 4800}, {0, 4800}};
    // Two exchanges exactly: a late answer must not make the link send the command again.
    const Kovrcomm& k = Unhurried();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        StartSim();
        EXPECT_EQ(k.ComWakeUpX(), 0);  // no port: nothing
        ASSERT_EQ(k.StartComPollingX(kCom, c.baud), 1);
        EXPECT_EQ(k.ComWakeUpX(), 0);
        EXPECT_EQ(Exec(k, 0x1001, 0), 0);
        EXPECT_EQ(k.EndX(), 0);
        EXPECT_EQ(k.ComWakeUpX(), 0);  // closed: nothing
        ASSERT_EQ(k.StartComPollingX(kCom, c.baud), 1);
        EXPECT_EQ(Exec(k, 0x1001, 0), 0);
        EXPECT_EQ(sim->Trace(),
                  (std::vector<std::string>{"1 wake " + std::to_string(c.bytes), "1<cmd 0x1001 0 0",
                                            "1>ack 1", "1>res 0 0", "1<cmd 0x1001 0 0", "1>ack 1",
                                            "1>res 0 0"}));
    }
}

TEST_F(SerialLink, RawBytesAndCommandsOfTheController) {
    ASSERT_EQ(k.StartComPollingX(kCom, 115200), 1);
    Bytes buffer(8, 0);
    ASSERT_TRUE(sim->PushBytes({1, 2, 3}));
    ASSERT_TRUE(WaitQueued(3));
    EXPECT_EQ(k.ReceiveAvailableX(), 0);                 // a serial link never says
    EXPECT_EQ(k.RecDataPollingX(buffer.data(), 5), -1);  // fewer queued: at once
    EXPECT_EQ(k.RecDataPollingX(buffer.data(), 3), 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(k.RecDataPollingX(buffer.data(), 0), 1);

    // A command frame written raw is answered as any other.
    const Bytes connectTest = {0x55, 0xAA, 0x01, 0x00, 0x79, 0x19, 0x01, 0x10,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x01};
    ASSERT_EQ(k.SendDataPollingX(connectTest.data(), static_cast<int>(connectTest.size())), 1);
    ASSERT_TRUE(WaitQueued(8 + 14));
    ASSERT_EQ(k.RecDataPollingX(buffer.data(), 8), 1);
    EXPECT_EQ(buffer, (Bytes{0xA5, 0x5A, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01}));
    short result = 9;
    EXPECT_EQ(k.RecExeResultX(&result, nullptr), 1);
    EXPECT_EQ(result, 0);

    ASSERT_TRUE(sim->PushCommand(0x2001, 7, 8));
    short command = 0, param1 = 0;
    int param2 = 0;
    ASSERT_EQ(k.ReceiveCommandX(&command, &param1, &param2), 1);
    EXPECT_EQ(command, 0x2001);
    EXPECT_EQ(param1, 7);
    EXPECT_EQ(param2, 8);
    EXPECT_EQ(k.ReceiveCommandX(&command, &param1, &param2), -1);  // nothing more
}

// A start closes whatever link is open, of either kind.
TEST_F(SerialLink, AStartClosesTheLinkOfTheOtherKind) {
    ctlsim::ControllerSim tcp({1, 77, ctlsim::WrongKey::Refuse});
    ASSERT_TRUE(tcp.StartTcp());
    ASSERT_EQ(k.StartUdpX(kLoopback, tcp.Port(), 77), 1);
    ASSERT_EQ(k.StartComPollingX(kCom, 9600), 1);
    EXPECT_TRUE(tcp.WaitForLine("1 peer-closed", std::chrono::seconds(5)));

    // The port is free again once a TCP start closed it.
    int other = open(sim->Pty()->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(k.StartUdpX(kLoopback, tcp.Port(), 77), 1);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    close(other);
    tcp.Stop();
}
