// The link core with wait limits of its own: each wait lasts its whole limit before it
// gives up (measured on the monotonic clock), whatever the time scale.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "controller_sim.h"
#include "kovr_link.h"
#include "sim_faults.h"

using namespace std::chrono;
using ctlsim::FaultKind;
using kovrtest::OnCommand;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

kovr::LinkLimits ShortLimits() {
    kovr::LinkLimits l;
    l.frame = milliseconds(150);
    l.handshake = milliseconds(250);
    l.handshakePause = milliseconds(40);
    l.tcp = milliseconds(300);
    return l;
}

template <class F>
milliseconds Timed(F f) {
    auto start = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - start);
}

}  // namespace

TEST(KovrCore, AReceiveWaitsItsWholeLimit) {
    ctlsim::ControllerSim sim({1, 55, ctlsim::WrongKey::Refuse});
    ASSERT_TRUE(sim.StartTcp());
    const kovr::LinkLimits limits = ShortLimits();
    kovr::KovrLink link(limits);
    ASSERT_EQ(link.StartUdp(kLoopback, sim.Port(), 55), 1);

    // An answer late by less than the limit arrives; one that never comes costs the limit.
    sim.Faults().Add(OnCommand(FaultKind::DelayResult, 0x1001, 100, 1));
    ASSERT_EQ(link.SendCommand(0x1001, 0, 0), 1);
    short result = 5;
    EXPECT_EQ(link.RecExeResult(&result, nullptr), 1);
    EXPECT_EQ(result, 0);

    sim.Faults().Add(OnCommand(FaultKind::NoResult, 0x1001, 0, 1));
    ASSERT_EQ(link.SendCommand(0x1001, 0, 0), 1);
    auto waited = Timed([&] { EXPECT_EQ(link.RecExeResult(&result, nullptr), -1); });
    EXPECT_GE(waited, limits.tcp);
    EXPECT_LT(waited, seconds(10));
}

TEST(KovrCore, AConnectWaitsItsWholeLimit) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    const kovr::LinkLimits limits = ShortLimits();
    kovr::KovrLink link(limits);
    auto waited = Timed([&] { EXPECT_EQ(link.StartUdp(kLoopback, ntohs(a.sin_port), 1), 0); });
    EXPECT_EQ(link.GetLastError(), 5);
    EXPECT_GE(waited, limits.tcp);
    EXPECT_LT(waited, seconds(10));
    for (int fd : fillers) close(fd);
    close(listener);
}
