// Elements shared by lists that different threads change under their own locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velt/parameter.h"

namespace {

std::atomic<int> alive{0};

struct Counted : WObjReferenciable {
    Counted() { ++alive; }
    Counted(const Counted&) : WObjReferenciable() { ++alive; }
    Counted& operator=(const Counted&) { return *this; }
    ~Counted() override { --alive; }
};

}  // namespace

TEST(LstRefThreads, CountsStayExactWhenTwoThreadsShareAndDrop) {
    constexpr int kRounds = 2000;
    for (int round = 0; round < 20; ++round) {
        alive = 0;
        {
            LSTRef<Counted, 40> source;
            Counted seed;
            for (int i = 0; i < 40; ++i) source.Add(&seed);
            // Two lists take shares of the same elements on two threads and drop them again,
            // each under its own lock: the counts change concurrently.
            auto churn = [&source] {
                LSTRef<Counted, 40> mine;
                for (int r = 0; r < kRounds / 20; ++r) {
                    mine = source;
                    mine.Clear();
                }
            };
            std::thread t1(churn), t2(churn);
            t1.join();
            t2.join();
            for (int i = 0; i < source.Count(); ++i) ASSERT_EQ(1, source.Get(i)->RefCount());
            ASSERT_EQ(41, alive.load());  // 40 list copies and the seed
        }
        ASSERT_EQ(0, alive.load());
    }
}

TEST(LstThreads, ConcurrentAddsAndRemovesLoseNothing) {
    LST<int, 100> list;
    constexpr int kEach = 50;
    auto worker = [&list] {
        std::vector<int*> mine;
        for (int i = 0; i < kEach; ++i) {
            mine.push_back(new int(i));
            ASSERT_TRUE(list.Add(mine.back()));
        }
        for (int* p : mine) list.Remove(p);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(0, list.Count());
}
