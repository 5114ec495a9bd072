// Data frames and big data over TCP: the controller's enrolment, template read and match
// sequences, the caller's lengths, and a controller that fails in the middle of a block.
#include <functional>
#include <thread>

#include "exchange.h"
#include "sim_faults.h"
#include "tcp_fixture.h"

using namespace kovrtest;
using ctlsim::FaultKind;
using Bytes = std::vector<uint8_t>;

TEST_F(TcpLink, EnrolReadAndMatchATemplate) {
    const Kovrcomm& k = Unhurried();
    ASSERT_EQ(Open(), 1);
    const Bytes image = ctlsim::SampleImage(42);
    uint32_t value = 99;
    ASSERT_EQ(Exec(k, ctlsim::kCmdCheckUserId, 0, &value), 0);
    EXPECT_EQ(value, 0u);  // id 0 free
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollStart, 0), 0);
    ASSERT_EQ(ExecSending(k, ctlsim::kCmdSendImage, 0, image, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(sim->Users().Image(), image);
    EXPECT_EQ(Count("<data 1020"), 64);
    EXPECT_EQ(Count("<data 256"), 1);
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollStep, 1), 0);
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollStep, 2), 0);
    ASSERT_EQ(Exec(k, ctlsim::kCmdEnrollEnd, 0), 0);

    // The template comes back as 1020 + 384 bytes.
    Bytes templ(ctlsim::kTemplateSize, 0);
    ASSERT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 0), 0);
    ASSERT_EQ(k.RecBigDataX(templ.data(), static_cast<int>(templ.size())), 1);
    EXPECT_EQ(templ, ctlsim::TemplateOf(image));
    EXPECT_EQ(Count(">data 1020"), 1);
    EXPECT_EQ(Count(">data 384"), 1);

    // Read frame by frame, it is the same.
    Bytes parts(ctlsim::kTemplateSize, 0);
    ASSERT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 0), 0);
    ASSERT_EQ(k.RecDataX(parts.data(), 1020), 1);
    ASSERT_EQ(k.RecDataX(parts.data() + 1020, 384), 1);
    EXPECT_EQ(parts, templ);

    ASSERT_EQ(ExecSending(k, ctlsim::kCmdMatchTemplate, 0, templ, &value), 0);
    EXPECT_EQ(value, 0u);  // match
    Bytes other = ctlsim::TemplateOf(ctlsim::SampleImage(43));
    ASSERT_EQ(ExecSending(k, ctlsim::kCmdMatchTemplate, 0, other, &value), 0);
    EXPECT_EQ(value, 1u);  // no match
    EXPECT_EQ(Exec(k, ctlsim::kCmdDeleteUser, 0), 0);
    // An unknown user: result -1 and no data.
    EXPECT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 0), -1);
    EXPECT_EQ(Exec(k, ctlsim::kCmdMatchTemplate, 0), -1);
    EXPECT_EQ(Exec(k, ctlsim::kCmdConnectTest, 0, &value), 0);
    EXPECT_EQ(Count(" accept"), 1);
}

TEST_F(TcpLink, UserTableLimits) {
    sim->Users().Preset(ctlsim::kUserCapacity);
    ASSERT_EQ(Open(), 1);
    uint32_t value = 0;
    EXPECT_EQ(Exec(k, ctlsim::kCmdGetUserCount, 0, &value), 0);
    EXPECT_EQ(value, 8000u);
    EXPECT_EQ(Exec(k, ctlsim::kCmdGetFreeUserId, 0, &value), 0);
    EXPECT_EQ(value, 8000u);
    EXPECT_EQ(Exec(k, ctlsim::kCmdCheckUserId, 0, &value), 0);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(Exec(k, ctlsim::kCmdDeleteUser, 17), 0);
    EXPECT_EQ(Exec(k, ctlsim::kCmdGetFreeUserId, 0, &value), 0);
    EXPECT_EQ(value, 17u);
    EXPECT_EQ(Exec(k, ctlsim::kCmdCheckUserId, 8000), -1);
    EXPECT_EQ(Exec(k, ctlsim::kCmdEnrollStart, 8000), -1);
}

// A first result other than 0 is followed by no data in either direction.
TEST_F(TcpLink, NoDataAfterAPositiveFirstResult) {
    sim->Users().Preset(1);
    ASSERT_EQ(Open(), 1);
    sim->Faults().Add(OnCommand(FaultKind::ResultOverride, ctlsim::kCmdReadTemplate, 2, 1));
    EXPECT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 0), 2);
    EXPECT_EQ(k.ReceiveAvailableX(), 0);
    // The next exchange is in step.
    uint32_t value = 0;
    EXPECT_EQ(Exec(k, ctlsim::kCmdGetUserCount, 0, &value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(Count(">data"), 0);
}

// Caller lengths are checked before the link is touched: a command frame waiting on the
// socket is still there, whole, afterwards, and nothing went out.
TEST_F(TcpLink, BadLengthsAndBuffersLeaveTheLinkUntouched) {
    ASSERT_EQ(Open(), 1);
    ASSERT_TRUE(sim->PushCommand(0x2001, 1, 2));
    ASSERT_TRUE(WaitReadable(k));
    const size_t before = Trace().size();
    Bytes buffer(2048, 0x11);
    uint8_t* b = buffer.data();
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    // clang-format off
    const Case cases[] = {
        {"SendDataX -1", [&] { return k.SendDataX(b, -1); }},
        {"SendDataX 1021", [&] { return k.SendDataX(b, 1021); }},
        {"SendDataX null", [&] { return k.SendDataX(nullptr, 1); }},
        {"RecDataX -1", [&] { return k.RecDataX(b, -1); }},
        {"RecDataX 1021", [&] { return k.RecDataX(b, 1021); }},
        {"RecDataX min", [&] { return k.RecDataX(b, -2147483647 - 1); }},
        {"RecDataX null", [&] { return k.RecDataX(nullptr, 10); }},
        {"SendBigDataX -1", [&] { return k.SendBigDataX(b, -1); }},
        {"SendBigDataX null", [&] { return k.SendBigDataX(nullptr, 10); }},
        {"RecBigDataX -1", [&] { return k.RecBigDataX(b, -1); }},
        {"RecBigDataX null", [&] { return k.RecBigDataX(nullptr, 10); }},
        {"SendDataPollingX -1", [&] { return k.SendDataPollingX(b, -1); }},
        {"SendDataPollingX null", [&] { return k.SendDataPollingX(nullptr, 3); }},
        {"RecDataPollingX -1", [&] { return k.RecDataPollingX(b, -1); }},
        {"RecDataPollingX null",
         [&] { return k.RecDataPollingX(nullptr, 3); }}, // Raw bytes are for a serial link only.
        {"SendDataPollingX over TCP", [&] { return k.SendDataPollingX(b, 3); }},
        {"RecDataPollingX over TCP", [&] { return k.RecDataPollingX(b, 3); }},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(k.GetLastErrorX(), 0) << c.name;
    }
    EXPECT_EQ(buffer, Bytes(2048, 0x11));
    EXPECT_EQ(k.SendBigDataX(nullptr, 0), 1);  // nothing to send
    EXPECT_EQ(k.RecBigDataX(nullptr, 0), 1);   // nothing to take
    short command = 0;
    ASSERT_EQ(k.ReceiveCommandX(&command, nullptr, nullptr), 1);
    EXPECT_EQ(command, 0x2001);
    EXPECT_EQ(Trace().size(), before);
}

TEST_F(TcpLink, DataFramesByteForByte) {
    const Kovrcomm& k = Unhurried();
    ASSERT_EQ(Open(), 1);
    uint32_t value = 9;
    ASSERT_EQ(ExecSending(k, ctlsim::kCmdSendImage, 0, Bytes(65536, 0xFF), &value), 0);
    auto records = sim->Records();
    std::vector<Bytes> frames;
    for (const auto& r : records)
        if (r.line.rfind("<data", 0) == 0) frames.push_back(r.bytes);
    ASSERT_EQ(frames.size(), 65u);
    Bytes first{0x5A, 0xA5, 0x01, 0x00};
    first.insert(first.end(), 1020, 0xFF);
    first.insert(first.end(), {0x04, 0xF9});
    EXPECT_EQ(frames[0], first);
    // 256 bytes of 0xFF and the header sum to exactly 65536: the sum wraps to 0.
    Bytes last{0x5A, 0xA5, 0x01, 0x00};
    last.insert(last.end(), 256, 0xFF);
    last.insert(last.end(), {0x00, 0x00});
    EXPECT_EQ(frames[64], last);

    // A template sent frame by frame, as 1020 + 384 bytes.
    Bytes templ = ctlsim::SampleTemplate(3);
    sim->Users().SetUser(3, templ);
    ASSERT_EQ(Exec(k, ctlsim::kCmdMatchTemplate, 3), 0);
    ASSERT_EQ(k.SendDataX(templ.data(), 1020), 1);
    ASSERT_EQ(k.SendDataX(templ.data() + 1020, 384), 1);
    short result = 9;
    ASSERT_EQ(k.RecExeResultX(&result, &value), 1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(value, 0u);
}

TEST_F(TcpLink, BrokenBlocksFromTheController) {
    struct Case {
        const char* name;
        ctlsim::Fault fault;
    };
    // Frames the controller sends: 1-2 session, 3 acknowledgement, 4 result, 5-6 the template.
    // clang-format off
    const Case cases[] = {
        {"first frame with a bad sum", OnFrame(FaultKind::BadChecksum, 5)},
        {"second frame of another machine", OnFrame(FaultKind::OtherMachineId, 6)},
        {"second frame short", OnFrame(FaultKind::ShortFrame, 6)},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartSim();
        sim->Users().Preset(1);
        ASSERT_EQ(Open(), 1);
        sim->Faults().Add(c.fault);
        ASSERT_EQ(Exec(k, ctlsim::kCmdReadTemplate, 0), 0);
        Bytes templ(ctlsim::kTemplateSize, 0);
        EXPECT_EQ(k.RecBigDataX(templ.data(), static_cast<int>(templ.size())), -1);
        EXPECT_EQ(k.GetLastErrorX(), 0);
    }
}

// The controller resets the connection while a long block is still going out: the send
// fails, the process lives on (no SIGPIPE), and the next command reconnects.
TEST_F(TcpLink, ControllerResetDuringABlock) {
    ASSERT_EQ(Open(), 1);
    // Frames the controller takes: 1 the session, 2 the command, 3 the first data frame.
    sim->Faults().Add(OnFrame(FaultKind::Reset, 3));
    ASSERT_EQ(Exec(k, ctlsim::kCmdSendImage, 0), 0);
    Bytes huge(32 << 20, 0x5A);  // more than the socket buffers hold
    EXPECT_EQ(k.SendBigDataX(huge.data(), static_cast<int>(huge.size())), -1);
    EXPECT_EQ(k.GetLastErrorX(), 0);
    EXPECT_TRUE(Has("1 reset"));
    EXPECT_EQ(k.SendDataX(huge.data(), 1020), -1);
    EXPECT_EQ(Exec(k, ctlsim::kCmdConnectTest, 0), 0);
    EXPECT_EQ(Count(" accept"), 2);
}
