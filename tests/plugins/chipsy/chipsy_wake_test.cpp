// A request or the stop ends the device's wait for a card change at once, by a call the
// device makes on a thread of its own: a daemon that does not answer never holds up the
// caller. These run at full time (no time scale), where a poll waits 500 ms.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "pcsc_plugin_fixture.h"
#include "uid_card.h"

namespace {

using namespace std::chrono_literals;
using velt_test::Collect;
using velt_test::Invoke;
using velt_test::Response;
using Clock = std::chrono::steady_clock;

long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::shared_ptr<pcsc_sim::UidCard> Card() {
    return std::make_shared<pcsc_sim::UidCard>(
        pcsc_sim::FromHex("3B8F8001804F0CA000000306030001000000006A"),
        pcsc_sim::FromHex("04A23B1C"));
}

class ChipsyWakeTest : public velt_test::PcscPluginTest {
  protected:
    ChipsyWakeTest() : PcscPluginTest("chipsy", "1") {}
};

// With a card on the reader the idle device sits in polls of 500 ms: a read that had to
// wait for the poll under way to end would take 250 ms on average.
TEST_F(ChipsyWakeTest, ARequestEndsTheIdleWait) {
    LayOn(Card());
    ASSERT_TRUE(StartDevice());
    const int reads = 20;
    auto start = Clock::now();
    for (int i = 0; i < reads; ++i) {
        Response r = velt_test::Call(device, "ReadCard", {}, 10000ms);
        ASSERT_TRUE(r.received);
        ASSERT_EQ(0, r.code);
    }
    EXPECT_LT(Ms(Clock::now() - start), 3000) << reads << " reads";
}

TEST_F(ChipsyWakeTest, TheStopEndsTheIdleWait) {
    LayOn(Card());
    Clock::duration stops{};
    const int devices = 8;
    for (int i = 0; i < devices; ++i) {
        ASSERT_TRUE(StartDevice());
        auto start = Clock::now();
        ASSERT_EQ(0, plugin->Finish());
        stops += Clock::now() - start;
    }
    EXPECT_LT(Ms(stops), 1000) << devices << " stops";
}

// pcscd stopped (SIGSTOP) stands for a daemon that hangs: the request still goes in at once.
TEST_F(ChipsyWakeTest, AHangingDaemonDoesNotHoldTheRequest) {
    LayOn(Card());
    ASSERT_TRUE(StartDevice());
    ASSERT_EQ(0, kill(pcscd.Pid(), SIGSTOP));
    std::mutex lock;
    std::condition_variable done;
    bool invoked = false;
    // Should the request hang, the daemon goes on after 5 s so that the test ends.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        done.wait_for(hold, 5s, [&] { return invoked; });
        kill(pcscd.Pid(), SIGCONT);
    });
    auto start = Clock::now();
    Invoke(device, "ReadCard");
    auto took = Clock::now() - start;
    {
        std::lock_guard<std::mutex> hold(lock);
        invoked = true;
    }
    done.notify_all();
    watchdog.join();
    EXPECT_LT(Ms(took), 1000);
    Response r;
    EXPECT_TRUE(Collect(device, r, 20s));
    EXPECT_EQ("ReadCard", r.action);
}

}  // namespace
