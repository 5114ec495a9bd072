// The link core with wait limits of its own: each wait lasts its whole limit before it
// gives up (measured on the monotonic clock), whatever the time scale.
#include <gtest/gtest.h>

#include <chrono>

#include "controller_sim.h"
#include "kovr_link.h"
#include "sim_faults.h"
#include "stuck_listener.h"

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
    // The same limit bounds the connection and its first exchange: long enough that a busy
    // machine's simulator answers within it.
    kovr::LinkLimits limits = ShortLimits();
    limits.tcp = milliseconds(3000);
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
    EXPECT_LT(waited, seconds(30));
}

TEST(KovrCore, AConnectWaitsItsWholeLimit) {
    kovrtest::StuckListener stuck;
    ASSERT_NE(stuck.Port(), 0);
    const kovr::LinkLimits limits = ShortLimits();
    kovr::KovrLink link(limits);
    auto waited = Timed([&] { EXPECT_EQ(link.StartUdp(kLoopback, stuck.Port(), 1), 0); });
    EXPECT_EQ(link.GetLastError(), 5);
    EXPECT_GE(waited, limits.tcp);
    EXPECT_LT(waited, seconds(10));
}
