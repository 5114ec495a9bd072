// How the client I/O pump is told of work: its wake (busy, woken, asleep) and the list of
// clients marked for it. A lost wake or mark shows here as a wait that runs into its
// time-out, never as a slow answer that a later pass happens to rescue.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/pump_wake.h"
#include "core/ready_clients.h"

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any scheduling delay: a wait this long means the wake was lost.
const int kLostMs = 5000;

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Sleeps on the wake as the pump does; false when nothing came within kLostMs.
bool SleepUntilWoken(PumpWake& wake) {
    if (!wake.Sleep()) return true;  // woken meanwhile
    pollfd p{wake.Fd(), POLLIN, 0};
    if (poll(&p, 1, kLostMs) != 1) return false;
    wake.Drain();
    return true;
}

void BriefSpin(int round) {
    // Rounds alternate between no pause, a pause of a few microseconds and a yield, so the
    // wakes fall before, during and after the other side's turn to sleep.
    switch (round % 3) {
        case 0:
            break;
        case 1: {
            auto until = Clock::now() + std::chrono::microseconds(round % 7);
            while (Clock::now() < until) {
            }
            break;
        }
        default:
            std::this_thread::yield();
    }
}

TEST(PumpWake, AWakeIsKeptForABusyPumpAndWritesOnlyForASleepingOne) {
    PumpWake wake;
    EXPECT_FALSE(wake.Begin());

    wake.Wake();  // busy: marked, no write
    EXPECT_TRUE(wake.Woken());
    EXPECT_FALSE(Readable(wake.Fd()));
    EXPECT_FALSE(wake.Sleep()) << "a pump woken while busy must not go to sleep";
    EXPECT_TRUE(wake.Begin());
    EXPECT_FALSE(wake.Woken());

    ASSERT_TRUE(wake.Sleep());  // asleep: the wake writes
    EXPECT_FALSE(Readable(wake.Fd()));
    wake.Wake();
    EXPECT_TRUE(Readable(wake.Fd()));
    wake.Wake();  // a second wake before the pump ran: nothing more to do
    EXPECT_TRUE(wake.Begin());
    wake.Drain();
    EXPECT_FALSE(Readable(wake.Fd()));
    EXPECT_FALSE(wake.Begin());
}

TEST(PumpWake, NoWakeIsLostWhateverMomentItComes) {
    PumpWake wake;
    const int rounds = 20000;
    std::atomic<int> posted{0};
    std::atomic<int> seen{0};
    std::atomic<bool> lost{false};
    std::thread waker([&] {
        for (int i = 1; i <= rounds && !lost; ++i) {
            while (seen.load() < i - 1 && !lost) std::this_thread::yield();
            BriefSpin(i);
            posted.store(i);
            wake.Wake();
        }
    });
    while (seen.load() < rounds) {
        wake.Begin();
        int now = posted.load();
        if (now > seen.load()) {
            seen.store(now);
            continue;
        }
        BriefSpin(seen.load() / 2);
        if (!SleepUntilWoken(wake)) {
            lost = true;
            break;
        }
    }
    waker.join();
    EXPECT_FALSE(lost) << "the pump slept through a wake after round " << seen.load();
}

TEST(ReadyClients, EveryMarkFromAnyThreadReachesThePump) {
    const int clients = 8;
    const int rounds = 3000;
    std::vector<std::unique_ptr<VELTClient>> owned;
    std::vector<std::atomic<int>> posted(clients);
    std::vector<std::atomic<int>> seen(clients);
    for (int i = 0; i < clients; ++i) {
        owned.emplace_back(new VELTClient(-1, nullptr));
        posted[i] = 0;
        seen[i] = 0;
    }
    std::vector<VELTClient*> taken;
    ready::Take(taken);  // whatever an earlier test left
    std::atomic<bool> lost{false};
    std::vector<std::thread> markers;
    for (int i = 0; i < clients; ++i) {
        markers.emplace_back([&, i] {
            for (int r = 1; r <= rounds && !lost; ++r) {
                posted[i].store(r);
                ready::Mark(owned[i].get());
                // Every other round the next mark comes before the pump took this one.
                if (r % 2 == 0)
                    while (seen[i].load() < r && !lost) std::this_thread::yield();
            }
        });
    }
    PumpWake& wake = ThePumpWake();
    auto done = [&] {
        for (int i = 0; i < clients; ++i)
            if (seen[i].load() < rounds) return false;
        return true;
    };
    while (!done()) {
        wake.Begin();
        ready::Take(taken);
        for (VELTClient* c : taken) {
            auto it =
                std::find_if(owned.begin(), owned.end(),
                             [c](const std::unique_ptr<VELTClient>& o) { return o.get() == c; });
            ASSERT_NE(it, owned.end());
            size_t i = static_cast<size_t>(it - owned.begin());
            seen[i].store(posted[i].load());
        }
        if (!taken.empty() || done()) continue;
        if (!SleepUntilWoken(wake)) {
            lost = true;
            break;
        }
    }
    for (std::thread& t : markers) t.join();
    EXPECT_FALSE(lost) << "a marked client never reached the pump";
}

TEST(ReadyClients, AResponseMarksEveryClientAwaitingADeviceOfItsIdAndNoOther) {
    std::vector<VELTClient*> taken;
    ready::Take(taken);
    VELTClient a(-1, nullptr), b(-1, nullptr), c(-1, nullptr);
    auto takeSorted = [&] {
        bool unknown = ready::Take(taken);
        std::sort(taken.begin(), taken.end());
        return unknown;
    };
    auto sorted = [](std::vector<VELTClient*> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    ready::Await(100, &a);  // two devices configured with one id
    ready::Await(100, &b);
    ready::Await(101, &c);
    takeSorted();  // awaiting marks each once
    EXPECT_EQ(taken, sorted({&a, &b, &c}));

    ready::ResponseSet(100);
    EXPECT_FALSE(takeSorted());
    EXPECT_EQ(taken, sorted({&a, &b}));

    ready::ResponseSet(102);  // nobody known to await it: every client is asked
    EXPECT_TRUE(takeSorted());
    EXPECT_TRUE(taken.empty());

    ready::StopAwaiting(100, &a);
    ready::ResponseSet(100);
    ready::ResponseSet(100);  // marked once until taken
    EXPECT_FALSE(takeSorted());
    EXPECT_EQ(taken, std::vector<VELTClient*>{&b});
    EXPECT_EQ(ready::Awaiting(100), std::vector<VELTClient*>{&b});

    {
        VELTClient gone(-1, nullptr);
        ready::Await(103, &gone);
    }  // a deleted client leaves every list
    EXPECT_TRUE(ready::Awaiting(103).empty());
    ready::ResponseSet(103);
    EXPECT_TRUE(takeSorted());
    EXPECT_TRUE(taken.empty());

    ready::StopAwaiting(100, &b);
    ready::StopAwaiting(101, &c);
}

}  // namespace
