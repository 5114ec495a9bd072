// The road of a request through the running server: Request, Register, Invoke, the device's
// Response and its events, Release, and what the loss of a client frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "velt/errcode.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

class RequestFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.AddDevice("Dev1", PluginPath("scripted"),
                         {{"ID", 100},
                          {"action.Read.params", "Card=1234;Holder=Ann"},
                          {"action.Read.event", "CARD|1234"},
                          {"action.Slow.delay", 400},
                          {"action.Slow.params", "Done=1"},
                          {"action.Quick.delay", 30}});
        server.AddDevice("Dev2", PluginPath("scripted"),
                         {{"ID", 101}, {"event.periodic", "TICK"}, {"event.interval", 100}});
        ASSERT_TRUE(server.Start()) << server.Failure();
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }

    ServerFixture server;
};

TEST_F(RequestFlowTest, RequestRegisterInvokeGivesTheEventThenTheResponse) {
    TestClient client(server.Port());
    EXPECT_EQ(RequestWhenReady(client, 100), OkReply(100));
    EXPECT_EQ(client.Ask("<Register DeviceId='100' Events='CARD'/>").value_or(""), OkReply(100));
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Read'/>"));
    EXPECT_EQ(client.Receive().value_or(""), "<Event DeviceId='100' Event='CARD' Value='1234'/>");
    EXPECT_EQ(client.Receive().value_or(""),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
              "Action='Read' Card='1234' Holder='Ann' /></GenericResponse>");
    EXPECT_TRUE(client.Silent(100));
}

long MedianMillis(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST_F(RequestFlowTest, AResponseLeavesAsSoonAsTheDeviceHasIt) {
    // The device answers 30 ms after it took the request; the pump is woken by the device
    // and does not wait for its 300 ms wait to run out.
    TestClient client(server.Port());
    ASSERT_EQ(RequestWhenReady(client, 100), OkReply(100));
    // As they came (never before the device's 30 ms), and as the server made them (without
    // the time a busy machine kept the processes from running).
    std::vector<long> times, ownTimes;
    for (int i = 0; i < 9; ++i) {
        auto start = Clock::now();
        ownTimes.push_back(server.OwnMillis([&] {
            ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Quick'/>"));
            ASSERT_TRUE(client.ReceiveContaining("<Response ").has_value());
        }));
        times.push_back(MillisSince(start));
    }
    EXPECT_GE(MedianMillis(times), 30);
    EXPECT_LT(MedianMillis(ownTimes), 150);
}

TEST_F(RequestFlowTest, EventsLeaveAsSoonAsTheyAreRaised) {
    // Dev2 raises an event every 100 ms. Queued events leave at once, so they arrive spread
    // out as they were raised, not in bursts at the end of each 300 ms wait of the pump.
    TestClient client(server.Port());
    ASSERT_EQ(RequestWhenReady(client, 101), OkReply(101));
    // A tick may come before the answer: the subscription holds from the moment it is made.
    ASSERT_TRUE(client.Send("<Register DeviceId='101' Events='TICK'/>"));
    ASSERT_EQ(client.ReceiveContaining("<GenericResponse").value_or(""), OkReply(101));
    ASSERT_TRUE(client.ReceiveContaining("Event='TICK'").has_value());
    // The gaps as they came (a burst makes them short) and as the server made them (without
    // the time a busy machine kept the processes from running, which makes them long).
    std::vector<long> gaps, ownGaps;
    auto last = Clock::now();
    for (int i = 0; i < 15; ++i) {
        ownGaps.push_back(server.OwnMillis(
            [&] { ASSERT_TRUE(client.ReceiveContaining("Event='TICK'").has_value()); }));
        gaps.push_back(MillisSince(last));
        last = Clock::now();
    }
    EXPECT_GE(MedianMillis(gaps), 50);
    EXPECT_LT(MedianMillis(ownGaps), 200);
}

TEST_F(RequestFlowTest, OwnershipIsExclusiveUntilReleaseOrLoss) {
    TestClient a(server.Port());
    TestClient b(server.Port());
    EXPECT_EQ(RequestWhenReady(a, 100), OkReply(100));
    EXPECT_EQ(a.Ask("<Request DeviceId='100'/>").value_or(""), FailedReply(100, 1002));
    EXPECT_EQ(b.Ask("<Request DeviceId='100'/>").value_or(""), FailedReply(100, 1002));
    EXPECT_EQ(b.Ask("<Release DeviceId='100'/>").value_or(""), FailedReply(100, 1001));

    // Release frees the device for the other client.
    EXPECT_EQ(a.Ask("<Release DeviceId='100'/>").value_or(""), OkReply(100));
    EXPECT_EQ(b.Ask("<Request DeviceId='100'/>").value_or(""), OkReply(100));

    // The loss of the owner frees it too, without a Release.
    b.Close();
    std::string reply;
    auto start = Clock::now();
    do {
        reply = a.Ask("<Request DeviceId='100'/>").value_or("");
        if (reply == OkReply(100)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() - start < std::chrono::seconds(30));
    EXPECT_EQ(reply, OkReply(100));
}

TEST_F(RequestFlowTest, AResponseOfALostClientIsNotSentToAnyoneElse) {
    TestClient a(server.Port());
    ASSERT_EQ(RequestWhenReady(a, 100), OkReply(100));
    ASSERT_TRUE(a.Send("<Invoke DeviceId='100' Action='Slow'/>"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.Close();  // the action goes on in the device
    TestClient b(server.Port());
    std::string reply;
    auto start = Clock::now();
    do {
        reply = b.Ask("<Request DeviceId='100'/>").value_or("");
        if (reply == OkReply(100)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() - start < std::chrono::seconds(30));
    ASSERT_EQ(reply, OkReply(100));
    EXPECT_TRUE(b.Silent(700)) << "the lost client's response reached another client";
}

TEST_F(RequestFlowTest, UnknownDevicesAndElementsAreAnswered) {
    TestClient client(server.Port());
    EXPECT_EQ(client.Ask("<Request DeviceId='999'/>").value_or(""), FailedReply(999, 1000));
    EXPECT_EQ(client.Ask("<invoke DeviceId='100' Action='Read'/>").value_or(""),
              "<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown command."
              "</Message></GenericResponse>");
}

}  // namespace
