// Idle peers are released and dropped; keep-connection peers and the outbound link are not.
// The outbound link greets its upstream server and connects again after losing it. The long
// timers run 100 times faster (VELT_TIME_SCALE=0.01): idle expiry 3 s, link passes 100 ms.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

using namespace velt_e2e;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kReleased = "<Event DeviceId='0' Event='Released'/>";
const std::string kDisco = "<Disco><Devices></Devices></Disco>";

TEST(IdleExpiry, OnlyIdlePeersWithoutKeepConnectionAreReleasedAndDropped) {
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");
    server.AddDevice("Dev1", PluginPath("scripted"), {{"ID", 100}});
    ASSERT_TRUE(server.Start()) << server.Failure();

    TestClient idle(server.Port());
    TestClient keep(server.Port());
    TestClient chatty(server.Port());
    ASSERT_EQ(ErrorCodeOf(RequestWhenReady(idle, 100)), 0);
    ASSERT_EQ(keep.Ask("<Select KeepConnection='1'/>").value_or(""),
              "<GenericResponse Valid='true' ErrorCode='0' />");

    auto start = Clock::now();
    bool idleReleased = false;
    while (MillisSince(start) < 6000) {
        EXPECT_EQ(chatty.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
        if (!idleReleased) {
            auto message = idle.Receive(400);
            if (message) {
                EXPECT_EQ(*message, kReleased);
                EXPECT_GE(MillisSince(start), 2500) << "released before its idle time";
                idleReleased = true;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        }
    }
    EXPECT_TRUE(idleReleased);
    EXPECT_TRUE(idle.WaitClosed(2000)) << "the released peer was not dropped";
    // The dropped peer's device is free again.
    TestClient other(server.Port());
    EXPECT_NE(other.Ask("<Request DeviceId='100'/>").value_or("").find("ErrorCode='0'"),
              std::string::npos);
    // The keep-connection peer heard nothing and is still served.
    EXPECT_TRUE(keep.Silent(10));
    EXPECT_EQ(keep.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

TEST(OutboundLink, GreetsTheUpstreamServerAndConnectsAgainAfterItDropsTheLink) {
    Upstream upstream;
    ASSERT_GT(upstream.Port(), 0);
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");
    server.SetRoot("PortServer", upstream.Port());  // no IPServer: the loopback address
    auto started = Clock::now();
    ASSERT_TRUE(server.Start()) << server.Failure();

    auto link = upstream.Accept(3000);
    ASSERT_TRUE(link) << "the outbound link did not connect";
    // First attempt on the second pass: about one 100 ms wait after the start.
    EXPECT_GE(MillisSince(started), 80);
    // The greeting is exactly its text and one NUL, before anything else.
    std::string greeting = "VDTERM|1.0.0.0" + std::string(1, '\0');
    std::string got;
    auto wait = Clock::now();
    while (got.size() < greeting.size() && MillisSince(wait) < 3000) {
        char c;
        if (recv(link->Fd(), &c, 1, MSG_DONTWAIT) == 1)
            got += c;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, greeting);

    // The upstream server talks the protocol over the link, and the link outlives the idle
    // expiry (3 s here).
    EXPECT_EQ(link->Ask("<Disco/>").value_or(""), kDisco);
    EXPECT_TRUE(link->Silent(3600));
    EXPECT_EQ(link->Ask("<Disco/>").value_or(""), kDisco);

    // Dropped by the upstream side: the next attempt comes about ten passes (1 s) later.
    link->Close();
    auto dropped = Clock::now();
    auto again = upstream.Accept(5000);
    ASSERT_TRUE(again) << "the outbound link did not connect again";
    EXPECT_GE(MillisSince(dropped), 500);
    EXPECT_EQ(again->Receive(3000).value_or(""), "VDTERM|1.0.0.0");
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
}

// A listening socket whose accept queue is full: a connection attempt to it hangs.
class DeafUpstream {
  public:
    DeafUpstream() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        for (int& f : fillers) {
            f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~DeafUpstream() {
        for (int f : fillers) close(f);
        close(fd);
    }
    int port = -1;

  private:
    int fd = -1;
    int fillers[4] = {};
};

TEST(OutboundLink, AStopDoesNotWaitForAConnectionAttempt) {
    DeafUpstream deaf;
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");
    server.SetRoot("PortServer", deaf.port);
    ASSERT_TRUE(server.Start()) << server.Failure();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // an attempt is under way
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    EXPECT_LT(server.StopOwnMillis(), 3000);
}

}  // namespace
