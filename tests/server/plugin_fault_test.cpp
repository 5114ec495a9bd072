// A device whose plug-in throws never takes the server down: the request it failed is
// answered with 1006, the fault is logged, and the server goes on serving that device and
// every other one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server_fixture.h"
#include "velt/errcode.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::string Answer(int id, const std::string& action, const std::string& attributes) {
    return "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
           "' Action='" + action + "' " + attributes + " /></GenericResponse>";
}

class PluginFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.AddDevice("Faulty", PluginPath("scripted_faulty"),
                         {{"ID", 100},
                          {"action.Boom.throw", "process"},
                          {"action.Refuse.throw", "invoke"},
                          {"action.Sick.throw", "status"},
                          {"action.Sick.params", "Done=1"},
                          {"action.Read.params", "Card=1"}});
        server.AddDevice("Steady", PluginPath("scripted"),
                         {{"ID", 101},
                          {"action.Read.params", "Card=2"},
                          {"event.periodic", "TICK|{n}"},
                          {"event.interval", 50}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        faulty.Connect(server.Port());
        steady.Connect(server.Port());
        ASSERT_EQ(RequestWhenReady(faulty, 100), OkReply(100));
        ASSERT_EQ(RequestWhenReady(steady, 101), OkReply(101));
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }

    // Both devices still answer: the faulty one (once its pause after a fault is over) and
    // the other one; the other one's events still flow.
    void BothDevicesServe() {
        // A tick may come before the answer: the subscription holds from the moment it is made.
        ASSERT_TRUE(steady.Send("<Register DeviceId='101' Events='TICK'/>"));
        ASSERT_EQ(steady.ReceiveContaining("<GenericResponse").value_or(""), OkReply(101));
        EXPECT_TRUE(steady.ReceiveContaining("Event='TICK'").has_value());
        ASSERT_TRUE(steady.Send("<Invoke DeviceId='101' Action='Read'/>"));
        EXPECT_EQ(steady.ReceiveContaining("<Response ").value_or(""),
                  Answer(101, "Read", "Card='2'"));
        ASSERT_TRUE(faulty.Send("<Invoke DeviceId='100' Action='Read'/>"));
        EXPECT_EQ(faulty.Receive(30000).value_or(""), Answer(100, "Read", "Card='1'"));
        EXPECT_TRUE(server.Running());
    }

    ServerFixture server;
    TestClient faulty;
    TestClient steady;
};

TEST_F(PluginFaultTest, AFaultInProcessFailsTheRequestTakenAndTheDeviceGoesOn) {
    ASSERT_TRUE(faulty.Send("<Invoke DeviceId='100' Action='Boom'/>"));
    std::string reply = faulty.Receive(30000).value_or("");
    EXPECT_EQ(ErrorCodeOf(reply), ERR_OPERATION_FAILURE) << reply;
    EXPECT_NE(reply.find("Action='Boom'"), std::string::npos) << reply;
    EXPECT_TRUE(
        server.WaitForLog("Device Faulty: process failed: scripted fault in process", 30000));
    BothDevicesServe();
    // The same fault again, after the pause: written again, with its count.
    ASSERT_TRUE(faulty.Send("<Invoke DeviceId='100' Action='Boom'/>"));
    EXPECT_EQ(ErrorCodeOf(faulty.Receive(30000).value_or("")), ERR_OPERATION_FAILURE);
    EXPECT_TRUE(server.WaitForLog(
        "Device Faulty: process failed: scripted fault in process (2 times)", 30000));
    EXPECT_EQ(server.CountInLog("process failed"), 2);
}

TEST_F(PluginFaultTest, AThrowingInvokeIsAnswered1006AtOnce) {
    long took = server.OwnMillis([&] {
        EXPECT_EQ(faulty.Ask("<Invoke DeviceId='100' Action='Refuse'/>").value_or(""),
                  FailedReply(100, ERR_OPERATION_FAILURE));
    });
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(server.WaitForLog("Device Faulty: invoke failed: scripted fault in invoke", 30000));
    // Nothing else comes for the refused request.
    EXPECT_TRUE(faulty.Silent(200));
    BothDevicesServe();
}

TEST_F(PluginFaultTest, AThrowingStatusReadsAsError) {
    ASSERT_TRUE(faulty.Send("<Invoke DeviceId='100' Action='Sick'/>"));
    EXPECT_EQ(faulty.Receive().value_or(""), Answer(100, "Sick", "Done='1'"));
    // The next status throws inside the plug-in: the device reads as out of order once.
    std::string status = faulty.Ask("<Status DeviceId='100'/>").value_or("");
    EXPECT_NE(status.find("ErrorCode='0'"), std::string::npos) << status;
    EXPECT_NE(status.find("Value='Error'"), std::string::npos) << status;
    EXPECT_EQ(status.find("LastError"), std::string::npos) << status;
    EXPECT_TRUE(
        server.WaitForLog("Device Faulty: getStatus failed: scripted fault in getStatus", 30000));
    status = faulty.Ask("<Status DeviceId='100'/>").value_or("");
    EXPECT_NE(status.find("Value='Ready'"), std::string::npos) << status;
    BothDevicesServe();
}

TEST(PluginFaultRepeats, ARepeatingFaultIsLoggedAtMostOnceASecondWithItsCount) {
    // At a hundredth of the time the pause after a fault is 10 ms: the device fails request
    // after request much faster than once a second.
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");
    server.AddDevice("Faulty", PluginPath("scripted_faulty"),
                     {{"ID", 100}, {"action.Boom.throw", "process"}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(RequestWhenReady(client, 100), OkReply(100));
    const std::string line = "Device Faulty: process failed: scripted fault in process";
    // Fault after fault until a repeat has been logged with its count and the faults far
    // outnumber the lines the time gone allows (a busy machine makes each fault slower, so
    // the time it takes is what counts, not a fixed time).
    int failed = 0;
    auto start = Clock::now();
    auto secondsGone = [&] { return MillisSince(start) / 1000; };
    while (MillisSince(start) < 60000 &&
           (server.CountInLog(line + " (") == 0 || failed <= 4 * (secondsGone() + 2))) {
        ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Boom'/>"));
        ASSERT_EQ(ErrorCodeOf(client.Receive().value_or("")), ERR_OPERATION_FAILURE);
        ++failed;
    }
    EXPECT_TRUE(server.WaitForLog(line + " (", 1));
    int written = server.CountInLog(line);
    EXPECT_GE(written, 2);
    EXPECT_LE(written, secondsGone() + 1);  // each fault is logged before it is answered
    EXPECT_GT(failed, 4 * written);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
