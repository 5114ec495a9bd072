// Manual- and auto-reset events, alone and together.
#include "platform/event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions of a millisecond, so the result can be up to one lower than the real
// time.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(Event, ManualResetStaysSetUntilReset) {
    Event e(true);
    EXPECT_FALSE(e.IsSet());
    e.Set();
    // Sets are not counted: one Reset below undoes both.
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.IsSet());
    e.Reset();
    EXPECT_FALSE(e.IsSet());
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetIsTakenByOneWait) {
    Event e(false);
    e.Set();
    EXPECT_TRUE(e.IsSet());  // looking does not consume
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
    Event initially(false, true);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(Event, WaitTimesOut) {
    Event e(true);
    auto start = Clock::now();
    EXPECT_FALSE(e.Wait(60));
    // The limit is a little below the 60 ms asked for, to allow for rounding in the wait and in
    // MsSince.
    EXPECT_GE(MsSince(start), 55);
}

TEST(Event, SetOnAnotherThreadWakesTheWaiter) {
    Event e(true);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Set();
    });
    auto start = Clock::now();
    EXPECT_TRUE(e.Wait(5000));
    // Far below the 5000 ms timeout, so a pass means that Set ended the wait.
    EXPECT_LT(MsSince(start), 2000);
    setter.join();
}

TEST(Event, OneAutoResetSetWakesOneOfTwoWaiters) {
    Event e(false);
    std::atomic<int> woken{0};
    // The 300 ms must outlast the pause before Set. The waiter that gets nothing then times out,
    // adds 0 and can be joined.
    std::thread a([&] { woken += e.Wait(300) ? 1 : 0; });
    std::thread b([&] { woken += e.Wait(300) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    e.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 1);
}

TEST(Event, FdIsReadableWhileSet) {
    Event e(true);
    pollfd p{e.Fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    e.Set();
    EXPECT_EQ(poll(&p, 1, 0), 1);
}

// The result is the position in the list, or -1 on timeout. Being chosen consumes the auto-reset
// event, as Wait does, but leaves the manual-reset one set.
TEST(Event, WaitAnyGivesTheSetOne) {
    Event stop(true), wake(false);
    EXPECT_EQ(WaitAny({&stop, &wake}, 20), -1);
    wake.Set();
    EXPECT_EQ(WaitAny({&stop, &wake}, 1000), 1);
    EXPECT_FALSE(wake.IsSet());
    stop.Set();
    EXPECT_EQ(WaitAny({&stop, &wake}, 1000), 0);
    EXPECT_TRUE(stop.IsSet());
}

}  // namespace
