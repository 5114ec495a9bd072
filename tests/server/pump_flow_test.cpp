// The client I/O pump under load: many clients with a request in flight each get their own
// answers; a reader whose socket fills and drains again and again gets every byte in order;
// a client that sends without ever reading holds up nobody and loses nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "velt/errcode.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

std::string EchoInvoke(int id, const char* action, int round, int who) {
    return "<Invoke DeviceId='" + std::to_string(id) + "' Action='" + action + "' Round='" +
           std::to_string(round) + "' Who='" + std::to_string(who) + "'/>";
}

std::string EchoResponse(int id, const char* action, int round, int who) {
    return "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
           "' Action='" + action + "' Round='" + std::to_string(round) + "' Who='" +
           std::to_string(who) + "' /></GenericResponse>";
}

TEST(PumpFlow, ManyClientsWithARequestInFlightEachGetTheirOwnResponse) {
    // Each client owns a device of its own; all invoke at once, round after round, some
    // devices answering at once (the pump still busy) and some a moment later (the pump
    // asleep by then).
    const int clients = 40;
    const int rounds = 25;
    ServerFixture server;
    for (int i = 0; i < clients; ++i)
        server.AddDevice("Dev" + std::to_string(i), PluginPath("scripted"),
                         {{"ID", 100 + i},
                          {"action.Now.echo", 1},
                          {"action.Later.echo", 1},
                          {"action.Later.delay", 2}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    std::vector<std::unique_ptr<TestClient>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<TestClient>(server.Port()));
        ASSERT_EQ(ErrorCodeOf(RequestWhenReady(*conns.back(), 100 + i, 60000)), 0) << i;
    }
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < clients; ++i) {
            const char* action = (i + round) % 2 ? "Later" : "Now";
            ASSERT_TRUE(conns[i]->Send(EchoInvoke(100 + i, action, round, i)));
        }
        for (int i = 0; i < clients; ++i) {
            const char* action = (i + round) % 2 ? "Later" : "Now";
            ASSERT_EQ(conns[i]->Receive(60000).value_or("(nothing)"),
                      EchoResponse(100 + i, action, round, i))
                << "client " << i << ", round " << round;
        }
    }
    for (auto& c : conns) EXPECT_TRUE(c->Silent(50));
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// Reads slowly (at most 64 KiB at a time, with a pause after each read, so that the
// server's side of the socket fills and drains again and again) until count messages are
// in; returns them, or fewer when the time ran out or the server closed.
std::vector<std::string> ReceiveSlowly(int fd, size_t count, int timeoutMs) {
    auto start = Clock::now();
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    size_t ends = 0;  // NULs received (counted in each piece as it comes)
    while (ends < count) {
        long left = timeoutMs - MillisSince(start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        ends += static_cast<size_t>(std::count(buffer.data(), buffer.data() + n, '\0'));
        bytes.append(buffer.data(), static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // the slow reader's pace
    }
    std::vector<std::string> messages;
    for (size_t from = 0, nul; (nul = bytes.find('\0', from)) != std::string::npos; from = nul + 1)
        messages.push_back(bytes.substr(from, nul - from));
    return messages;
}

const char kBigResponseSent[] =
    "R <GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' Action='Big'";

TEST(PumpFlow, AReaderWhoseSocketFillsAndDrainsGetsEveryByteInOrder) {
    // More than the largest send buffer the system gives a socket: the server's writes stop
    // short again and again while the reader takes its time.
    const int bytes = 3 * 1024 * 1024;
    ServerFixture server;
    server.AddDevice("Dev1", PluginPath("scripted"),
                     {{"ID", 100}, {"action.Big.bytes", "Data=" + std::to_string(bytes)}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 100)), 0);

    const std::string head =
        "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' Action='Big' >"
        "<Params BinaryEncoding='HEXA'><Param Name='Data' Type='BINARY'>";
    const std::string tail = "</Param></Params></Response></GenericResponse>";
    std::string data;
    data.reserve(2u * bytes);
    const char* digits = "0123456789ABCDEF";
    for (int i = 0; i < bytes; ++i) {
        data += digits[(i & 0xFF) >> 4];
        data += digits[i & 0x0F];
    }
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Big'/>"));
        // 6 MiB of text built: long under a sanitizer on a busy machine.
        ASSERT_TRUE(server.WaitForLog(kBigResponseSent, 120000, round));
        // Replies queued behind the big response leave after it, in their order.
        ASSERT_TRUE(client.SendRaw("<Status DeviceId='100'/>" + std::string(1, '\0') +
                                   "<Status DeviceId='999'/>" + std::string(1, '\0') + "<Bogus/>" +
                                   std::string(1, '\0')));
        std::vector<std::string> got = ReceiveSlowly(client.Fd(), 4, 300000);
        ASSERT_EQ(got.size(), 4u);
        const std::string& response = got[0];
        ASSERT_EQ(response.size(), head.size() + data.size() + tail.size())
            << response.substr(0, 200);
        EXPECT_EQ(response.compare(0, head.size(), head), 0);
        EXPECT_EQ(response.compare(head.size(), data.size(), data), 0);
        EXPECT_EQ(response.compare(head.size() + data.size(), tail.size(), tail), 0);
        EXPECT_NE(got[1].find("<Status "), std::string::npos) << got[1];
        EXPECT_EQ(ErrorCodeOf(got[2]), ERR_DEVICE_NOT_FOUND) << got[2];
        EXPECT_EQ(ErrorCodeOf(got[3]), ERR_UNKNOWN_COMMAND) << got[3];
    }
    // The socket has drained: a short answer goes out at once again.
    std::optional<std::string> reply;
    long took = server.OwnMillis([&] { reply = client.Ask("<Status DeviceId='100'/>"); });
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(reply->find("<Status "), std::string::npos);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(PumpFlow, AClientThatSendsWithoutReadingHoldsUpNobodyAndLosesNothing) {
    const int bytes = 3 * 1024 * 1024;  // 6 MiB of text: more than the sockets hold
    ServerFixture server;
    server.AddDevice("Dev1", PluginPath("scripted"),
                     {{"ID", 100}, {"action.Big.bytes", "Data=" + std::to_string(bytes)}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient deaf(server.Port());
    const std::string ask = "<policy-file-request/>";
    std::string policy = deaf.Ask(ask).value_or("");
    ASSERT_FALSE(policy.empty());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(deaf, 100)), 0);
    ASSERT_TRUE(deaf.Send("<Invoke DeviceId='100' Action='Big'/>"));
    ASSERT_TRUE(server.WaitForLog(kBigResponseSent, 120000));

    // The deaf client goes on asking while its socket is full; another client is served
    // all the while.
    const int asks = 2000;
    std::atomic<int> sent{0};
    std::thread flood([&] {
        std::string batch;
        for (int k = 0; k < 100; ++k) batch += ask + std::string(1, '\0');
        for (int i = 0; i < asks; i += 100) {
            if (!deaf.SendRaw(batch)) return;
            sent += 100;
        }
    });
    TestClient other(server.Port());
    long slowest = 0;
    auto askOther = [&] {
        slowest = std::max(slowest, server.OwnMillis([&] {
            ASSERT_EQ(other.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
        }));
    };
    while (sent.load() < asks) askOther();
    flood.join();
    ASSERT_TRUE(server.WaitForLog("Q " + ask, 120000, asks + 1));
    for (int i = 0; i < 10; ++i) askOther();
    EXPECT_LT(slowest, 500) << "the client that does not read held up another";
    // Each answer is logged once the socket has taken its first byte: most still wait.
    EXPECT_LT(server.CountInLog("R <?xml"), asks / 2) << "the socket never filled";

    // Once it reads, everything is there, whole and in order.
    auto response = deaf.Receive(120000);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(
        response->rfind("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                        "Action='Big' >",
                        0),
        0u);
    EXPECT_GT(response->size(), 2u * bytes);
    for (int i = 0; i < asks; ++i) {
        auto reply = deaf.Receive(60000);
        ASSERT_TRUE(reply.has_value()) << "answer " << i << " of " << asks;
        ASSERT_EQ(*reply, policy) << "answer " << i;
    }
    EXPECT_TRUE(deaf.Silent(50));
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
