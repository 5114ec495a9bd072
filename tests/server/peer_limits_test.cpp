// What a peer may cost the server, with the server run in this process (listener, I/O pump,
// outbound link, registry watcher and the scripted plug-in), so that a test can look at the
// server's side of its connections and set the output bounds small:
// - every accepted connection and the outbound link carry TCP keep-alive with the kernel's
//   seconds, whatever the time scale;
// - output waiting for all clients together past its bound drops the client whose output has
//   waited longest, never the outbound link, and frees its device;
// - the per-client bound, set small, drops the client alone.
// Replies are made large (a device answers with 512 KiB of bytes, 1 MiB of text) and the
// server's send buffers small (a slow path to a peer that does not read), so that each reply
// stays queued in the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/server_app.h"
#include "core/client_io.h"
#include "core/globals.h"
#include "core/server_threads.h"
#include "core/sockets.h"
#include "log/log_file.h"
#include "server_fixture.h"

namespace {

using velt_e2e::ErrorCodeOf;
using velt_e2e::MillisSince;
using velt_e2e::PluginPath;
using velt_e2e::RequestWhenReady;
using velt_e2e::TestClient;
using Clock = std::chrono::steady_clock;

// Set before anything reads the scale: the timers at full length. The outbound link's first
// attempt comes after 10 s; a peer taking no output is dropped after 60 s, beyond what the
// tests take to pile output up even on a busy machine (at half of it a sanitizer build on a
// loaded machine saw the link dropped while the test still built its backlog).
const bool kScaled = setenv("VELT_TIME_SCALE", "1", 1) == 0;

const int kBigBytes = 512 * 1024;  // a "Big" answer: 1 MiB of hexadecimal text
const char kBigInvoke[] = "<Invoke DeviceId='%d' Action='Big'/>";
const char kBigReply[] = "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='";
const int kWaitMs = 60000;  // for a state: far above the normal time

std::string BigInvoke(int deviceId) {
    char text[64];
    snprintf(text, sizeof text, kBigInvoke, deviceId);
    return text;
}

int LocalPortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// The server's record of a peer, found by its peer text ("127.0.0.1:port" of the test's
// socket) or, with an empty text, the outbound link. f runs under the client list's lock, so
// the pump cannot drop the record meanwhile; false when none is listed.
bool WithServerSide(const std::string& peer, const std::function<void(VELTClient&)>& f) {
    std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
    for (int i = 0; i < lstVELTClient.Count(); ++i) {
        VELTClient* client = lstVELTClient.Get(i);
        if (peer.empty() ? client->IsRemote() : peer == client->GetPeer()) {
            f(*client);
            return true;
        }
    }
    return false;
}

bool Listed(const std::string& peer) {
    return WithServerSide(peer, [](VELTClient&) {});
}

std::string PeerOf(const TestClient& client) {
    return "127.0.0.1:" + std::to_string(LocalPortOf(client.Fd()));
}

// Waits until the condition holds (checked every millisecond).
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = kWaitMs) {
    auto start = Clock::now();
    while (!condition()) {
        if (MillisSince(start) > timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// "Big" replies queued for the peer in the server (a reply the socket is taking counts as
// long as its end has not left); -1 when the peer is not listed.
long BigRepliesQueued(const std::string& peer) {
    long texts = -1;
    WithServerSide(peer, [&](VELTClient& c) {
        std::lock_guard<std::mutex> g(c.queueLock);
        texts = 0;
        for (const QueuedText& q : c.output)
            if (q.text.Size() > 2u * kBigBytes) ++texts;
    });
    return texts;
}

// The server's send buffer for the peer: small (Narrow), so that what a peer that does not
// read leaves behind waits in the server (the peer's own receive buffer takes a little more:
// about 128 KiB, never a whole reply), or large again (Widen), so that the peer reads its
// backlog at once.
void SendBuffer(const std::string& peer, int bytes) {
    WithServerSide(peer, [&](VELTClient& c) {
        setsockopt(c.GetSocket(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    });
}
void Narrow(const std::string& peer) {
    SendBuffer(peer, 4096);
}
void Widen(const std::string& peer) {
    SendBuffer(peer, 4 << 20);
}

// Reads what comes to a client on a thread of its own until it is stopped.
class Reading {
  public:
    explicit Reading(TestClient& client)
        : thread([this, &client] {
              while (on.load()) client.Receive(50);
          }) {}
    ~Reading() { Stop(); }
    void Stop() {
        on = false;
        if (thread.joinable()) thread.join();
    }

  private:
    std::atomic<bool> on{true};
    std::thread thread;
};

// The output bounds for one test; the defaults come back at its end.
class Bounds {
  public:
    Bounds(size_t perClient, size_t total) {
        SetMaxBacklogBytesForTest(perClient);
        SetMaxQueuedBytesForTest(total);
    }
    ~Bounds() {
        SetMaxBacklogBytesForTest(kMaxBacklogBytes);
        SetMaxQueuedBytesForTest(kMaxQueuedBytes);
    }
};

class PeerLimits : public ::testing::Test {
  protected:
    // One server per process (its threads run once): started by the first test, stopped
    // after the last.
    static void SetUpTestSuite() {
        if (!kScaled) {
            problem = "VELT_TIME_SCALE could not be set";
            return;
        }
        folder = new velt_e2e::ServerFixture();  // the registry file and the trace log
        for (int id = 100; id < 104; ++id)
            folder->AddDevice(
                "Big" + std::to_string(id), PluginPath("scripted"),
                {{"ID", id}, {"action.Big.bytes", "Data=" + std::to_string(kBigBytes)}});
        folder->AddDevice("Ticker", PluginPath("scripted"),
                          {{"ID", 110}, {"event.periodic", "TICK|{n}"}, {"event.interval", 2}});
        theLog.SetPath(folder->LogFile().c_str());
        theLog.SetTag("VELTDrv");
        upstream = new velt_e2e::Upstream();

        theApp.Port = 0;
        theApp.PortServer = upstream->Port();
        theApp.IPServer = "127.0.0.1";
        NameServerThreads();
        InstallPumpWakeHooks();
        SetListeningNotify([](int port) {
            std::lock_guard<std::mutex> g(portLock);
            listeningPort = port;
            portKnown.notify_all();
        });
        StartServer(theApp.PrepareRun());
        {
            std::unique_lock<std::mutex> g(portLock);
            portKnown.wait_for(g, std::chrono::seconds(60), [] { return listeningPort > 0; });
        }
        if (listeningPort <= 0) {
            problem = "the server does not listen";
            return;
        }
        link = upstream->Accept(60000).release();
        if (!link) {
            problem = "the outbound link did not connect";
            return;
        }
        std::string greeting = link->Receive(kWaitMs).value_or("");
        if (greeting != "VDTERM|1.0.0.0") problem = "the link's greeting was " + greeting;
    }

    static void TearDownTestSuite() {
        Salir();
        wthWinServer.Wait();
        delete link;
        delete upstream;
        theLog.SetPath("");
        delete folder;
    }

    int Port() const { return listeningPort; }

    static velt_e2e::ServerFixture* folder;
    static velt_e2e::Upstream* upstream;
    static TestClient* link;  // the upstream server's end of the outbound link
    static std::string problem;
    static std::mutex portLock;
    static std::condition_variable portKnown;
    static int listeningPort;
};

velt_e2e::ServerFixture* PeerLimits::folder = nullptr;
velt_e2e::Upstream* PeerLimits::upstream = nullptr;
TestClient* PeerLimits::link = nullptr;
std::string PeerLimits::problem;
std::mutex PeerLimits::portLock;
std::condition_variable PeerLimits::portKnown;
int PeerLimits::listeningPort = 0;

struct SocketOption {
    const char* name;
    int level;
    int option;
    int value;  // what the server's side must read
};

TEST_F(PeerLimits, AcceptedConnectionsAndTheOutboundLinkKeepAliveInTheKernelsSeconds) {
    ASSERT_EQ(problem, "");
    // The kernel's seconds even though the server's timers run faster here.
    const SocketOption options[] = {
        {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
        {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 60},
        {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 10},
        {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 6},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, 120000},
    };
    TestClient client(Port());
    ASSERT_EQ(client.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    const std::pair<const char*, std::string> peers[] = {{"accepted", PeerOf(client)},
                                                         {"outbound link", ""}};
    for (const auto& [what, peer] : peers) {
        SCOPED_TRACE(what);
        bool listed = WithServerSide(peer, [&](VELTClient& c) {
            for (const SocketOption& o : options) {
                int value = -1;
                socklen_t len = sizeof value;
                ASSERT_EQ(getsockopt(c.GetSocket(), o.level, o.option, &value, &len), 0) << o.name;
                EXPECT_EQ(value, o.value) << o.name;
            }
        });
        EXPECT_TRUE(listed);
    }
}

TEST_F(PeerLimits, OutputPastTheTotalBoundDropsTheClientWhoseOutputWaitedLongestNeverTheLink) {
    ASSERT_EQ(problem, "");
    Bounds bounds(64 << 20, kMaxQueuedBytes);  // no client reaches the per-client bound

    // A client that reads the ticker's events as they come: they are queued by the device's
    // thread all along, and the client is never the one dropped.
    TestClient reader(Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(reader, 110)), 0);
    // A tick may come before the answer: the subscription holds from the moment it is made.
    ASSERT_TRUE(reader.Send("<Register DeviceId='110' Events=''/>"));
    ASSERT_EQ(ErrorCodeOf(reader.ReceiveContaining("<GenericResponse").value_or("")), 0);
    Reading reading(reader);

    // The link's output piles up first, then the first client's: two large replies each,
    // each held back by a slow path.
    TestClient first(Port()), second(Port());
    struct Piler {
        const char* name;
        TestClient* client;
        std::string peer;
        int device;
    };
    Piler pilers[] = {{"link", link, "", 100},
                      {"first", &first, PeerOf(first), 101},
                      {"second", &second, PeerOf(second), 102}};
    for (Piler& p : pilers) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(ErrorCodeOf(RequestWhenReady(*p.client, p.device)), 0);
        Narrow(p.peer);
    }
    for (int i = 0; i < 2; ++i) {
        for (int p = 0; p < 2; ++p) {
            SCOPED_TRACE(pilers[p].name);
            ASSERT_TRUE(pilers[p].client->Send(BigInvoke(pilers[p].device)));
            ASSERT_TRUE(WaitFor([&] { return BigRepliesQueued(pilers[p].peer) == i + 1; }))
                << "queued: " << BigRepliesQueued(pilers[p].peer);
        }
    }
    // A bound half a reply above what waits now: the second client's first reply passes it.
    EXPECT_GT(VELTClient::AllOutputBytes(), 6u * kBigBytes) << "the replies did not wait";
    const int dropsBefore = folder->CountInLog(" dropped: ");
    const size_t bound = VELTClient::AllOutputBytes() + kBigBytes;
    SetMaxQueuedBytesForTest(bound);
    ASSERT_TRUE(second.Send(BigInvoke(102)));
    // Not read before the server is done with it: reading would take its output away.
    ASSERT_TRUE(WaitFor([&] { return !Listed(pilers[1].peer); }))
        << "the client whose output waited longest stays";
    EXPECT_TRUE(first.WaitClosed(kWaitMs));

    // The link and the second client keep their place: each reads what waited for it and is
    // served again.
    for (int p : {0, 2}) Widen(pilers[p].peer);
    for (int p : {0, 2}) {
        SCOPED_TRACE(pilers[p].name);
        for (int i = 0; i < (p == 0 ? 2 : 1); ++i) {
            auto reply = pilers[p].client->Receive(kWaitMs);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->rfind(kBigReply, 0), 0u) << reply->substr(0, 100);
        }
        EXPECT_EQ(pilers[p].client->Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    }
    // One drop, told as the total bound's.
    EXPECT_TRUE(folder->WaitForLog("Client " + pilers[1].peer + " dropped: more than " +
                                       std::to_string(bound) +
                                       " bytes of output waiting for all clients, its own the "
                                       "longest (",
                                   kWaitMs));
    EXPECT_EQ(folder->CountInLog(" dropped: "), dropsBefore + 1);
    // The dropped client's device is free.
    EXPECT_EQ(ErrorCodeOf(second.Ask("<Request DeviceId='101'/>").value_or("")), 0);
    for (Piler& p : pilers)
        if (p.client != &first)
            p.client->Ask("<Release DeviceId='" + std::to_string(p.device) + "'/>");
    second.Ask("<Release DeviceId='101'/>");

    reading.Stop();
    reader.Ask("<Release DeviceId='110'/>");
    // Every byte queued was counted out again: with every queue empty the total is 0.
    EXPECT_TRUE(WaitFor([&] { return VELTClient::AllOutputBytes() == 0; }))
        << VELTClient::AllOutputBytes() << " bytes counted";
}

TEST_F(PeerLimits, OutputPastThePerClientBoundDropsThatClient) {
    ASSERT_EQ(problem, "");
    Bounds bounds(kBigBytes, kMaxQueuedBytes);
    const int dropsBefore = folder->CountInLog(" dropped: ");
    TestClient deaf(Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(deaf, 103)), 0);
    Narrow(PeerOf(deaf));
    std::string peer = PeerOf(deaf);
    // One reply on its way, the second waiting behind it: 1 MiB beyond the front.
    ASSERT_TRUE(deaf.Send(BigInvoke(103)));
    ASSERT_TRUE(WaitFor([&] { return BigRepliesQueued(peer) == 1; }));
    ASSERT_TRUE(deaf.Send(BigInvoke(103)));
    EXPECT_TRUE(WaitFor([&] { return !Listed(peer); })) << "the client stays";
    EXPECT_TRUE(deaf.WaitClosed(kWaitMs));
    EXPECT_TRUE(folder->WaitForLog("Client " + peer + " dropped: more than " +
                                       std::to_string(kBigBytes) + " bytes of output waiting\r\n",
                                   kWaitMs));
    EXPECT_EQ(folder->CountInLog(" dropped: "), dropsBefore + 1);
    TestClient other(Port());
    EXPECT_EQ(ErrorCodeOf(RequestWhenReady(other, 103)), 0) << "the device stays taken";
}

}  // namespace
