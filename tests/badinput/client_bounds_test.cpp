// What one client may cost the others through the real server: a message that never ends
// loses its sender its place once its time is up (whether the sender trickles bytes, keeps
// silent or asked to keep its connection), and the trace-log lines of what a client sends
// stay within 2 bytes per byte received plus 128 per message, whatever it sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using velt_e2e::ErrorCodeOf;
using velt_e2e::MillisSince;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;
using Clock = std::chrono::steady_clock;

const std::string N(1, '\0');

// The address the server knows the client by ("127.0.0.1:<port>").
std::string PeerText(const TestClient& client) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// With VELT_TIME_SCALE 0.1 a message may take 6 s (60 s scaled) and an idle peer is released
// after 30 s, so no drop seen here comes from the idle expiry.
TEST(UnfinishedMessage, DropsItsSenderWhenItsTimeIsUpWhateverTheSenderDoes) {
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.1");
    for (int id : {100, 101, 102})
        server.AddDevice("Dev" + std::to_string(id), PluginPath("scripted"), {{"ID", id}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    const long kTime = 6000;

    struct Sender {
        const char* name;
        int device;
        bool keep;     // asks for KeepConnection first
        bool trickle;  // sends one more byte of the message every 200 ms
        TestClient client;
        Clock::time_point firstByte{};
        bool closed = false;
        long closedAfter = 0;
    };
    Sender senders[] = {
        {"silent", 100, false, false, {}},
        {"keep-connection, silent", 101, true, false, {}},
        {"one byte every 200 ms", 102, false, true, {}},
    };
    for (Sender& s : senders) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(s.client.Connect(server.Port()));
        if (s.keep) {
            ASSERT_EQ(s.client.Ask("<Select KeepConnection='1'/>").value_or(""),
                      "<GenericResponse Valid='true' ErrorCode='0' />");
        }
        ASSERT_EQ(ErrorCodeOf(velt_e2e::RequestWhenReady(s.client, s.device)), 0);
        s.firstByte = Clock::now();
        ASSERT_TRUE(s.client.SendRaw("<Status DeviceId='" + std::to_string(s.device) + "'"));
    }
    // A sender that is slow but ends its message in time is answered and stays.
    TestClient slow(server.Port());
    const std::string disco = "<Disco/>";
    auto start = Clock::now();
    size_t slowSent = 0;
    while (MillisSince(start) < 30000) {
        bool open = false;
        for (Sender& s : senders) {
            if (s.closed) continue;
            if (s.trickle) s.client.SendRaw(" ");  // may fail once the server reset it
            if (!s.client.Silent(1)) {
                s.closed = s.client.WaitClosed(100);
                s.closedAfter = MillisSince(s.firstByte);
            }
            open = open || !s.closed;
        }
        if (slowSent <= disco.size()) {
            ASSERT_TRUE(slow.SendRaw(slowSent < disco.size() ? disco.substr(slowSent, 1) : N));
            ++slowSent;
        }
        if (!open) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (Sender& s : senders) {
        SCOPED_TRACE(s.name);
        EXPECT_TRUE(s.closed) << "the server kept the sender";
        EXPECT_GE(s.closedAfter, kTime) << "dropped before its message's time was up";
        EXPECT_TRUE(server.WaitForLog(
            "Client " + PeerText(s.client) + " dropped: a message still incomplete ", 5000));
        // Its device is free for another client.
        TestClient other(server.Port());
        EXPECT_EQ(other.Ask("<Request DeviceId='" + std::to_string(s.device) + "'/>").value_or(""),
                  velt_e2e::OkReply(s.device));
    }
    auto reply = slow.Receive(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rfind("<Disco>", 0), 0u) << *reply;
    EXPECT_EQ(slow.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    EXPECT_EQ(server.CountInLog("a message still incomplete"), 3);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// The outbound link is a peer that keeps its connection; a message of the upstream server's
// that never ends drops it all the same, and the link connects again.
TEST(UnfinishedMessage, DropsTheOutboundLinkWhichThenConnectsAgain) {
    velt_e2e::Upstream upstream;
    ASSERT_GT(upstream.Port(), 0);
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");  // 5 s for a message (never less), 1 s retries
    server.SetRoot("PortServer", upstream.Port());
    ASSERT_TRUE(server.Start()) << server.Failure();
    auto link = upstream.Accept(5000);
    ASSERT_TRUE(link) << "the outbound link did not connect";
    ASSERT_EQ(link->Receive(3000).value_or(""), "VDTERM|1.0.0.0");
    EXPECT_EQ(link->Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    auto firstByte = Clock::now();
    ASSERT_TRUE(link->SendRaw("<Disco"));
    EXPECT_TRUE(link->WaitClosed(30000)) << "the server kept the link";
    EXPECT_GE(MillisSince(firstByte), 5000) << "dropped before its message's time was up";
    EXPECT_TRUE(server.WaitForLog("Client 0.0.0.0:0 dropped: a message still incomplete ", 5000));
    auto again = upstream.Accept(10000);
    ASSERT_TRUE(again) << "the outbound link did not connect again";
    EXPECT_EQ(again->Receive(3000).value_or(""), "VDTERM|1.0.0.0");
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// The receive side's lines of one client: "*" (bytes received), "*-" (what the "*" lines of a
// message left out) and "Q" (a message) lines, each as written with its header and line end.
struct ReceiveLines {
    size_t bytes = 0;
    size_t queries = 0;
    size_t leftOutLines = 0;
    size_t mostReceivedPerMessage = 0;  // "*" lines of one message, as written
    std::vector<std::string> others;    // lines of other kinds but "R"
};

ReceiveLines ReadReceiveLines(const std::string& log) {
    ReceiveLines r;
    size_t received = 0;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = log.substr(at, end + 2 - at);
        const std::string text = line.substr(std::min<size_t>(33, line.size()));
        if (text.rfind("* ", 0) == 0) {
            received += line.size();
            r.bytes += line.size();
        } else if (text.rfind("*- ", 0) == 0) {
            r.bytes += line.size();
            ++r.leftOutLines;
        } else if (text.rfind("Q ", 0) == 0) {
            r.bytes += line.size();
            ++r.queries;
            r.mostReceivedPerMessage = std::max(r.mostReceivedPerMessage, received);
            received = 0;
        } else if (text.rfind("R ", 0) != 0) {
            r.others.push_back(text.substr(0, 120));
        }
    }
    r.mostReceivedPerMessage = std::max(r.mostReceivedPerMessage, received);
    return r;
}

TEST(TraceLogBound, WhatOneClientSendsLogsWithinTwoBytesPerByteAnd128PerMessage) {
    ServerFixture server;
    server.AddDevice("Dev1", PluginPath("scripted"), {{"ID", 100}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    const std::string mib((1 << 20) - 1, '\x01');  // the longest message the server takes
    struct Shape {
        const char* name;
        std::string send;  // one send call
        int times;
        bool endless;           // the last send has no NUL: the sender is dropped
        size_t leftOutLines;    // "*-" lines at least (0: none at all)
        bool answered = false;  // each message has its reply
    } shapes[] = {
        {"1 MiB of 0x01", mib + N, 3, false, 3},
        {"1 MiB of 0x01 without its end", mib + "\x01", 1, true, 1},
        // (how the sends fall into receives decides which messages have a "*-" line)
        {"1023 bytes of 0x01 per message, one per send", std::string(1023, '\x01') + N, 400, false,
         1},
        {"an empty message per send", N, 1000, false, 0},
        {"plain text, one per send", "<Status DeviceId='100'/>" + N, 200, false, 0, true},
    };
    const std::string fence = "<Status DeviceId='100'/>";
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TestClient client(server.Port());
        ASSERT_TRUE(client.Connected());
        // The log up to here: the shape's lines come after it.
        ASSERT_TRUE(client.Ask("<Disco/>"));
        const size_t before = server.Log().size();
        const int leftOutBefore = server.CountInLog("]>*- ");
        size_t bytes = 0, messages = 0;
        for (int i = 0; i < shape.times; ++i) {
            bool sent = client.SendRaw(shape.send);
            if (!shape.endless) {
                ASSERT_TRUE(sent);
            }
            bytes += shape.send.size();
            ++messages;  // (the endless one counts as begun)
        }
        for (int i = 0; shape.answered && i < shape.times; ++i) ASSERT_TRUE(client.Receive(30000));
        if (shape.endless) {
            ASSERT_TRUE(client.WaitClosed(20000));
            ASSERT_TRUE(server.WaitForLog("]>*- ", 5000, leftOutBefore + 1));
        } else {
            // Every byte sent is read once the Status sent after them is answered.
            auto reply = client.Ask(fence, 60000);
            ASSERT_TRUE(reply);
            EXPECT_EQ(ErrorCodeOf(*reply), 0) << *reply;
            bytes += fence.size() + 1;
            ++messages;
        }
        ReceiveLines lines = ReadReceiveLines(server.Log().substr(before));
        const double perByte = static_cast<double>(lines.bytes) / static_cast<double>(bytes);
        EXPECT_LE(lines.bytes, 2 * bytes + 128 * messages)
            << lines.bytes << " bytes of log for " << bytes << " bytes in " << messages
            << " messages (" << perByte << " per byte)";
        EXPECT_EQ(lines.queries, shape.endless ? 0u : messages);
        EXPECT_LE(lines.mostReceivedPerMessage, 16u * 1024u);
        if (shape.leftOutLines) {
            EXPECT_GE(lines.leftOutLines, shape.leftOutLines);
        } else {
            EXPECT_EQ(lines.leftOutLines, 0u);
        }
        for (const std::string& other : lines.others)
            EXPECT_NE(other.find("dropped: "), std::string::npos) << other;
    }
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

}  // namespace
