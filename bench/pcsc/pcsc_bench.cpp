// Speed of the PC/SC card reader plug-in against a private pcscd with a virtual card: the
// round trip of "ReadCard" with a card on the reader, the pick-up of a card laid on during a
// read, and the "CARD_PRESENT" "0" event after a card is taken off an idle reader (the last
// two from the moment pcscd tells of the change). Prints percentiles; fails only on a broken
// run, never on a time figure.
//
//   build/bin/pcsc_bench [--gtest_filter=...]       (VELT_PCSC_BENCH_ROUNDS, default 200)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "pcsc_plugin_fixture.h"
#include "uid_card.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Rounds() {
    const char* text = getenv("VELT_PCSC_BENCH_ROUNDS");
    int n = text ? atoi(text) : 200;
    return n > 0 ? n : 200;
}

std::shared_ptr<pcsc_sim::UidCard> Card() {
    return std::make_shared<pcsc_sim::UidCard>(
        pcsc_sim::FromHex("3B8F8001804F0CA000000306030001000000006A"),
        pcsc_sim::FromHex("04A23B1C"));
}

void Report(const char* what, std::vector<double> ms) {
    ASSERT_FALSE(ms.empty());
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
    };
    printf("%-34s n=%-4zu p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
           ms.size(), at(0.5), at(0.9), at(0.99), ms.back());
    fflush(stdout);
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// At full time: a poll waits 500 ms, as in production.
class ChipsyBench : public velt_test::PcscPluginTest {
  protected:
    ChipsyBench() : PcscPluginTest("chipsy", "1") {}
};

TEST_F(ChipsyBench, ReadCardRoundTrip) {
    LayOn(Card());
    ASSERT_TRUE(StartDevice());
    std::vector<double> ms;
    for (int i = 0; i < Rounds(); ++i) {
        auto start = Clock::now();
        velt_test::Response r = velt_test::Call(device, "ReadCard", {}, 10000ms);
        ASSERT_TRUE(r.received);
        ASSERT_EQ(0, r.code);
        ms.push_back(Since(start));
    }
    Report("ReadCard, card on the reader", ms);
}

TEST_F(ChipsyBench, CardLaidOnDuringARead) {
    ASSERT_TRUE(StartDevice());
    std::vector<double> ms;
    for (int i = 0; i < std::max(1, Rounds() / 10); ++i) {
        ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
        ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", CountEvents("CARD_PRESENT", "0") + 1));
        ASSERT_TRUE(slots[0]->Insert(Card()));
        // From the moment pcscd tells of the card (it looks at its readers every 400 ms).
        ASSERT_TRUE(pcscd.WaitCard(0, true));
        auto start = Clock::now();
        velt_test::Response r;
        ASSERT_TRUE(velt_test::Collect(device, r, 10s));
        ASSERT_EQ(0, r.code);
        ms.push_back(Since(start));
        TakeOff();
        ASSERT_TRUE(WaitStatus("TarjetaON", "0"));
    }
    Report("card laid on during a read", ms);
}

TEST_F(ChipsyBench, RemovalEventOfAnIdleReader) {
    LayOn(Card());
    ASSERT_TRUE(StartDevice());
    std::vector<double> ms;
    for (int i = 0; i < std::max(1, Rounds() / 10); ++i) {
        const size_t before = CountEvents("CARD_PRESENT", "0");
        slots[0]->Remove();
        ASSERT_TRUE(pcscd.WaitCard(0, false));
        auto start = Clock::now();
        ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", before + 1));
        ms.push_back(Since(start));
        LayOn(Card());
        ASSERT_TRUE(WaitStatus("TarjetaON", "1"));
    }
    Report("removal event, idle reader", ms);
}

}  // namespace
