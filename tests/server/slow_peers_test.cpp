// Peers that do not read, and many peers: one client that never reads holds up nobody and is
// dropped in the end; a large response reaches a reading client whole; the client list holds
// 250 peers and the 251st is closed at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kDiscoStart = "<Disco>";

bool IsOk(const std::optional<std::string>& reply) {
    return reply && reply->find("ErrorCode='0'") != std::string::npos;
}

const int kBig = 3 * 1024 * 1024;  // 6 MiB of hexadecimal text: more than a socket takes

// Devices Dev1, Dev2, ... (ids 100, 101, ...) that answer "Big" with that many bytes.
void AddBigDevices(ServerFixture& server, int count, int bytes) {
    for (int i = 0; i < count; ++i)
        server.AddDevice("Dev" + std::to_string(i + 1), PluginPath("scripted"),
                         {{"ID", 100 + i}, {"action.Big.bytes", "Data=" + std::to_string(bytes)}});
}

// A client whose socket takes as little as possible and which never reads.
std::unique_ptr<TestClient> DeafClient(int port) {
    auto client = std::make_unique<TestClient>(port);
    int small = 4096;
    setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    return client;
}

const char kBigResponseSent[] =
    "R <GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='";

TEST(SlowPeers, AClientThatNeverReadsHoldsUpNobodyAndIsDroppedWhenItTakesNothing) {
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");  // 60 s without progress become 0.6 s
    AddBigDevices(server, 1, kBig);
    ASSERT_TRUE(server.Start()) << server.Failure();

    auto deaf = DeafClient(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(*deaf, 100)), 0);
    ASSERT_TRUE(deaf->Send("<Invoke DeviceId='100' Action='Big'/>"));
    ASSERT_TRUE(server.WaitForLog(kBigResponseSent, 60000));

    // The response is on its way to a socket that takes nothing more: the others are
    // served as before.
    TestClient other(server.Port());
    auto start = Clock::now();
    long slowest = 0;
    while (MillisSince(start) < 500) {
        slowest = std::max(slowest, server.OwnMillis([&] {
            ASSERT_EQ(other.Ask("<Disco/>").value_or("").rfind(kDiscoStart, 0), 0u);
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(slowest, 200) << "the deaf client held up the others";
    EXPECT_TRUE(server.WaitForLog("dropped: no output taken", 60000));
    EXPECT_TRUE(deaf->WaitClosed(30000));
    // Its device is free again.
    EXPECT_TRUE(IsOk(other.Ask("<Request DeviceId='100'/>")));
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(SlowPeers, OutputPilingUpBeyondSixteenMebibytesDropsTheClient) {
    ServerFixture server;  // real timers: the 60 s limit plays no part here
    AddBigDevices(server, 4, kBig);
    ASSERT_TRUE(server.Start()) << server.Failure();
    auto deaf = DeafClient(server.Port());
    for (int id = 100; id < 104; ++id) {
        ASSERT_EQ(ErrorCodeOf(RequestWhenReady(*deaf, id)), 0);
    }
    // One 6 MiB response on its way, three behind it: 18 MiB waiting.
    for (int id = 100; id < 104; ++id) {
        std::string invoke = "<Invoke DeviceId='" + std::to_string(id) + "' Action='Big'/>";
        ASSERT_TRUE(deaf->Send(invoke));
    }
    // Four 6 MiB replies built and queued: long under a sanitizer on a busy machine.
    EXPECT_TRUE(server.WaitForLog("bytes of output waiting", 120000));
    EXPECT_TRUE(deaf->WaitClosed(60000));
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(SlowPeers, AResponseLargerThanTheBacklogLimitIsSentWhole) {
    ServerFixture server;
    const int bytes = 9 * 1024 * 1024;  // 18 MiB of hexadecimal text
    AddBigDevices(server, 1, bytes);
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(client, 100)), 0);
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='Big'/>"));
    auto reply = client.Receive(120000);
    ASSERT_TRUE(reply.has_value());
    const std::string head =
        "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' Action='Big' >"
        "<Params BinaryEncoding='HEXA'><Param Name='Data' Type='BINARY'>";
    const std::string tail = "</Param></Params></Response></GenericResponse>";
    ASSERT_EQ(reply->size(), head.size() + 2u * bytes + tail.size());
    EXPECT_EQ(reply->substr(0, head.size()), head);
    EXPECT_EQ(reply->substr(head.size(), 8), "00010203");
    EXPECT_EQ(reply->substr(head.size() + 2u * bytes - 4, 4), "FEFF");
    EXPECT_EQ(reply->substr(reply->size() - tail.size()), tail);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(ManyPeers, TheClientListHolds250PeersAndThe251stIsClosedAtOnce) {
    ServerFixture server;
    ASSERT_TRUE(server.Start()) << server.Failure();
    std::vector<std::unique_ptr<TestClient>> clients;
    // One after the other, each served before the next connects (the listen backlog is
    // small: a burst of connections would wait for the system's SYN retries).
    for (int i = 0; i < 250; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.Port()));
        ASSERT_EQ(clients.back()->Ask("<Disco/>").value_or("").rfind(kDiscoStart, 0), 0u) << i;
    }
    // All of them are still served.
    for (auto& c : clients) ASSERT_TRUE(c->Send("<Disco/>"));
    for (size_t i = 0; i < clients.size(); ++i)
        ASSERT_EQ(clients[i]->Receive().value_or("").rfind(kDiscoStart, 0), 0u) << i;

    TestClient extra(server.Port());
    ASSERT_TRUE(extra.Connected());
    EXPECT_TRUE(extra.WaitClosed(30000)) << "the 251st peer was left hanging";
    EXPECT_TRUE(server.WaitForLog("the client list is full", 30000));

    // A place that comes free is taken by the next peer.
    clients[17]->Close();
    std::unique_ptr<TestClient> next;
    auto start = Clock::now();
    while (MillisSince(start) < 30000) {
        next = std::make_unique<TestClient>(server.Port());
        auto reply = next->Ask("<Disco/>", 5000);
        if (reply && reply->rfind(kDiscoStart, 0) == 0) break;
        next.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(next) << "the freed place was not given to a new peer";
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(ManyDevices, TheDriverListHolds100DevicesAndThe101stIsUnloadedAgain) {
    // Dev000 to Dev099 share the scripted library; Dev100, the 101st in the scan's order, has
    // a library of its own, which is loaded, finds the list full and is unloaded again.
    ServerFixture server;
    server.EditRegistryText([&](const std::string& text) {
        std::string out = text;
        for (int i = 0; i <= 100; ++i) {
            char name[16];
            snprintf(name, sizeof name, "Dev%03d", i);
            out += "\r\n[HKEY_LOCAL_MACHINE\\" + std::string(kProductKey) + "\\" + name +
                   "]\r\n@=\"" + PluginPath(i < 100 ? "scripted" : "folium") + "\"\r\n";
        }
        return out;
    });
    // A hundred and one libraries loaded one after the other: minutes under a sanitizer on a
    // busy machine.
    ASSERT_TRUE(server.Start({"-d"}, 300000)) << server.Failure();
    TestClient client(server.Port());
    std::string disco = client.Ask("<Disco/>", 60000).value_or("");
    int listed = 0;
    for (size_t at = disco.find("<Device "); at != std::string::npos;
         at = disco.find("<Device ", at + 1))
        ++listed;
    EXPECT_EQ(listed, 100);
    EXPECT_EQ(disco.find("Name='Dev100'"), std::string::npos);
    EXPECT_EQ(server.CountInLog("Device Dev100 not loaded: the device list is full"), 1);
    EXPECT_EQ(server.Stop(SIGTERM, 300000), 0) << server.Stderr();
}

}  // namespace
