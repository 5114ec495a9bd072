// Wakes from other threads, and the device status read while the worker polls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "atr_forms.h"
#include "card_slot.h"
#include "fake_pcsc.h"
#include "poll_outputs.h"
#include "private_pcscd.h"
#include "scard_mgr.h"
#include "uid_card.h"

using namespace pcsc;

namespace {

using namespace std::chrono_literals;
using velt_test::PrivatePcscd;
using Clock = std::chrono::steady_clock;

// Runs one poll on this thread while another thread wakes the manager once the poll has
// begun; returns how long the poll took. A wake that lands in the instant the service
// begins its wait can be missed by it (the poll then takes its normal time), so the waker
// wakes again every 20 ms until the poll has returned.
std::chrono::milliseconds PollWokenByAnotherThread(CSCardmgr& mgr, const std::string& reader,
                                                   bool* ok) {
    PollOutputs out;
    std::mutex lock;
    std::condition_variable changed;
    bool polling = false;
    bool returned = false;
    std::thread waker([&] {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return polling; });
        for (int i = 0; i < 50 && !returned; ++i) {
            mgr.Wake();
            changed.wait_for(hold, 20ms, [&] { return returned; });
        }
    });
    auto start = Clock::now();
    {
        std::lock_guard<std::mutex> hold(lock);
        polling = true;
    }
    changed.notify_all();
    *ok = out.Poll(mgr, reader);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    {
        std::lock_guard<std::mutex> hold(lock);
        returned = true;
    }
    changed.notify_all();
    waker.join();
    return took;
}

// A private pcscd; the manager works on its first reader.
class DaemonWakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_PCSCD();
        ASSERT_TRUE(pcscd.Start());
    }

    PrivatePcscd pcscd;
    const std::string reader = PrivatePcscd::ReaderName(0);
    CSCardmgr mgr;
};

TEST_F(DaemonWakeTest, AWakeEndsTheWaitingPoll) {
    ASSERT_TRUE(mgr.SCardOpen(reader.c_str()));
    PollOutputs out;
    ASSERT_TRUE(out.Poll(mgr, reader));

    for (int i = 0; i < 5; ++i) {
        bool ok = false;
        auto took = PollWokenByAnotherThread(mgr, reader, &ok);
        EXPECT_TRUE(ok) << mgr.ErrorText();
        EXPECT_LT(took, 300ms) << "round " << i;
        EXPECT_TRUE(mgr.PollOk());
        EXPECT_FALSE(mgr.CardPresent());
    }
    EXPECT_EQ("No error.", mgr.ErrorText());

    // Without a wake a poll waits its whole time again (the first one may still take a
    // wake that came just after the last poll had returned).
    ASSERT_TRUE(out.Poll(mgr, reader));
    auto start = Clock::now();
    ASSERT_TRUE(out.Poll(mgr, reader));
    EXPECT_GE(Clock::now() - start, 450ms);
}

TEST_F(DaemonWakeTest, AWokenPollStillReportsTheCard) {
    pcsc_sim::CardSlot slot(PrivatePcscd::Port(0));
    auto card =
        std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11), pcsc_sim::FromHex("01"));
    ASSERT_TRUE(slot.Insert(card));
    ASSERT_TRUE(pcscd.WaitCard(0, true));
    ASSERT_TRUE(mgr.SCardOpen(reader.c_str()));
    PollOutputs out;
    ASSERT_TRUE(out.Poll(mgr, reader));
    ASSERT_TRUE(mgr.CardPresent());

    bool ok = false;
    PollWokenByAnotherThread(mgr, reader, &ok);
    EXPECT_TRUE(ok) << mgr.ErrorText();
    EXPECT_TRUE(mgr.CardPresent()) << "a wake is no change of the reader";
}

// The scripted service: a cancelled poll is asked again without waiting, and reported as
// a poll that saw no change.
TEST(ReaderWake, ACancelledPollIsAskedAgainWithoutWaiting) {
    FakePcsc pcsc;
    pcsc.blockingPolls = true;
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    bool ok = false;
    auto took = PollWokenByAnotherThread(mgr, "", &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(mgr.PollOk());
    // Ended by the wake, not by its 500 ms: on a busy machine the time it took says less.
    EXPECT_EQ(pcsc.pollsTimedOut.load(), 0) << "took " << took.count() << " ms";
    EXPECT_GE(pcsc.cancels.load(), 1);
    // Either a wake cancelled the waiting poll, which was then asked again at once, or the
    // first wake came before the poll began and the one poll did not wait.
    std::vector<DWORD> cancelledThenAgain = {500, 0};
    std::vector<DWORD> notWaiting = {0};
    EXPECT_TRUE(pcsc.pollTimeouts == cancelledThenAgain || pcsc.pollTimeouts == notWaiting);
}

// The server's thread reads the status while the worker polls, loses the daemon and opens
// again: the flags and the text are read whole.
TEST_F(DaemonWakeTest, StatusIsReadWhileTheWorkerPollsAndFails) {
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // Every text the worker can write here; a torn read would be none of them.
    const std::set<std::string> texts = {
        "No error.", "SCardGetStatusChange Error: -2146435053",
        "SCardGetStatusChange Error: -2146435043",
        "Function SCardEstablishContext returned 0x8010001D error code."};
    std::thread status([&] {
        while (!done.load()) {
            std::string text = mgr.ErrorText();
            EXPECT_EQ(1u, texts.count(text)) << text;
            if (mgr.CardPresent() && mgr.PollOk()) reads.fetch_add(1);
            std::this_thread::yield();
        }
    });

    ASSERT_TRUE(mgr.SCardOpen(reader.c_str()));
    pcsc_sim::CardSlot slot(PrivatePcscd::Port(0));
    ASSERT_TRUE(slot.Insert(std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11),
                                                                pcsc_sim::FromHex("01"))));
    PollOutputs out;
    for (int i = 0; i < 20 && !mgr.CardPresent(); ++i) ASSERT_TRUE(out.Poll(mgr, reader));
    EXPECT_TRUE(mgr.CardPresent());
    // The other thread sees the card before the daemon goes.
    auto deadline = Clock::now() + 5s;
    while (reads.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(pcscd.Stop());
    EXPECT_FALSE(out.Poll(mgr, reader));
    EXPECT_FALSE(mgr.SCardOpen(reader.c_str()));
    done.store(true);
    status.join();
    EXPECT_GT(reads.load(), 0) << "the card was never seen from the other thread";
    EXPECT_EQ("Function SCardEstablishContext returned 0x8010001D error code.", mgr.ErrorText());
}

// A service that drops the first cancel even of a waiting poll, and tells when a poll has
// begun to wait.
class DroppingPcsc : public FakePcsc {
  public:
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override {
        {
            std::lock_guard<std::mutex> hold(lock);
            ++begun;
        }
        changed.notify_all();
        return FakePcsc::GetStatusChange(context, timeoutMs, states, count);
    }
    LONG Cancel(SCARDCONTEXT context) override {
        if (dropped.exchange(true)) return FakePcsc::Cancel(context);
        ++cancels;
        return SCARD_S_SUCCESS;
    }
    void WaitBegun(int n) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return begun >= n; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0;
    std::atomic<bool> dropped{false};
};

TEST(ReaderWake, AWakeThatTheServiceDroppedIsRepeatedUntilThePollEnds) {
    DroppingPcsc pcsc;
    pcsc.blockingPolls = true;
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    PollOutputs out;
    bool ok = false;
    auto start = Clock::now();
    std::thread worker([&] { ok = out.Poll(mgr); });
    pcsc.WaitBegun(1);
    // The waiting poll may not have reached its wait yet: the first cancel is dropped
    // either way, a later one ends it.
    mgr.WakeUntilPollEnds();
    worker.join();
    EXPECT_TRUE(ok);
    // Ended by a repeated wake, not by its 500 ms: on a busy machine the time it took says less.
    EXPECT_EQ(pcsc.pollsTimedOut.load(), 0)
        << "took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
        << " ms";
    EXPECT_GE(pcsc.cancels.load(), 2);
}

TEST(ReaderWake, WakingWhenNoPollWaitsOnlyMarksTheNextOne) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    auto start = Clock::now();
    mgr.WakeUntilPollEnds();
    EXPECT_LT(Clock::now() - start, 100ms);
    PollOutputs out;
    ASSERT_TRUE(out.Poll(mgr));
    EXPECT_EQ(std::vector<DWORD>({0}), pcsc.pollTimeouts);
}

// The pause of a read: it ends when the reader changes, leaving the change to the next poll.
TEST_F(DaemonWakeTest, AWaitForAChangeEndsWithTheCardAndLeavesItToThePoll) {
    ASSERT_TRUE(mgr.SCardOpen(reader.c_str()));
    PollOutputs out;
    ASSERT_TRUE(out.Poll(mgr, reader));
    ASSERT_FALSE(mgr.CardPresent());

    auto start = Clock::now();
    mgr.WaitForCardChange(300);
    EXPECT_GE(Clock::now() - start, 290ms) << "no change: the whole time";

    pcsc_sim::CardSlot slot(PrivatePcscd::Port(0));
    ASSERT_TRUE(slot.Insert(std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11),
                                                                pcsc_sim::FromHex("01"))));
    ASSERT_TRUE(pcscd.WaitCard(0, true));
    start = Clock::now();
    mgr.WaitForCardChange(5000);
    EXPECT_LT(Clock::now() - start, 1000ms);
    EXPECT_FALSE(mgr.CardPresent()) << "the change is the next poll's";
    start = Clock::now();
    ASSERT_TRUE(out.Poll(mgr, reader));
    EXPECT_LT(Clock::now() - start, 200ms);
    EXPECT_TRUE(mgr.CardPresent());
    EXPECT_EQ(pcsc_sim::ToHex(pcsc_sim::ShortFormAtr(0x11)), out.atrHex);

    // A wake ends the wait and is still there for the next poll.
    mgr.Wake();
    start = Clock::now();
    mgr.WaitForCardChange(5000);
    ASSERT_TRUE(out.Poll(mgr, reader));
    EXPECT_LT(Clock::now() - start, 200ms);
}

}  // namespace
