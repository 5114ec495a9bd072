// The reader link on a COM port played by the simulated reader: timing of silent and
// damaged answers, give-up, late and duplicated answers, line rates and a pulled adapter.
#include <gtest/gtest.h>

#include <chrono>

#include "reader_bench.h"
#include "reader_link.h"

using namespace reader_link;

namespace {

using frame_reader::Dialect;
using frame_reader::Switches;
using reader_test::ReaderBench;
using Clock = std::chrono::steady_clock;

const uint8_t kBlock0 = 0;

std::string Data(const CReaderLink& link) {
    return std::string(reinterpret_cast<const char*>(link.Data()),
                       static_cast<size_t>(link.DataLength()));
}

void Switch(ReaderBench& bench, const char* name, bool on) {
    Switches s = bench.Model().GetSwitches();
    ASSERT_TRUE(frame_reader::SetSwitchByName(s, name, on));
    bench.Model().SetSwitches(s);
}

class LinkOnReader : public ::testing::Test {
  protected:
    void Open(Dialect dialect, int readerRate, int linkRate) {
        bench = std::make_unique<ReaderBench>(dialect, readerRate, 6);
        ASSERT_TRUE(bench->Started()) << bench->Sim().Error();
        link = std::make_unique<CReaderLink>(dialect == Dialect::Transpo
                                                 ? CReaderLink::Build::Transpo
                                                 : CReaderLink::Build::Lowband);
        link->SetPort(6);
        link->SetBaud(linkRate);
        link->Open(true);
        ASSERT_TRUE(link->IsOpen());
    }
    void TearDown() override {
        link.reset();
        bench.reset();
    }
    int Read(uint8_t block) { return link->SendCommand(0x10, 0x20, 1, &block); }

    std::unique_ptr<ReaderBench> bench;
    std::unique_ptr<CReaderLink> link;
};

TEST_F(LinkOnReader, SilentReaderGetsTheFrameOnce) {
    Open(Dialect::Transpo, 9600, 9600);
    Switch(*bench, "silent", true);
    auto start = Clock::now();
    EXPECT_EQ(Read(kBlock0), 21);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LE(took, std::chrono::milliseconds(2600));
    EXPECT_EQ(bench->Model().FrameCount(), 1u);
}

TEST_F(LinkOnReader, DamagedAnswersGetTheFrameThreeTimes) {
    Open(Dialect::Lowband, 19200, 19200);
    Switch(*bench, "swapped-check", true);
    EXPECT_EQ(link->SendCommand(1, 0x40, 0, nullptr), 21);
    EXPECT_EQ(bench->Model().FrameCount(), 3u);
    EXPECT_EQ(link->Status(), 231);
    // The opening text reached the reader, outside any frame.
    EXPECT_EQ(bench->Model().Outside(), "010A000301430600");
}

TEST_F(LinkOnReader, GivingUpWritesNothing) {
    Open(Dialect::Transpo, 9600, 9600);
    link->SetPacing(nullptr, [] { return true; });
    EXPECT_EQ(Read(kBlock0), 21);
    EXPECT_EQ(link->Status(), 0);
    // Nothing reached the reader: a frame sent now is the first it sees.
    link->SetPacing(nullptr, nullptr);
    EXPECT_EQ(Read(kBlock0), 6);
    EXPECT_EQ(bench->Model().FrameCount(), 1u);
}

TEST_F(LinkOnReader, AnAnswerFromBeforeIsNeverTakenForTheNextCommand) {
    Open(Dialect::Transpo, 9600, 9600);
    bench->Model().SetBlock(0, {'o', 'l', 'd', '!'});
    bench->Model().SetBlock(1, {'n', 'e', 'w', '!'});
    // Late: the answer comes after the link stopped waiting for it.
    Switch(*bench, "late-answer", true);
    EXPECT_EQ(Read(0), 21);
    Switch(*bench, "late-answer", false);
    ASSERT_TRUE(bench->Sim().WaitChunksSent(1, std::chrono::seconds(5)));
    EXPECT_EQ(Read(1), 6);
    EXPECT_EQ(Data(*link), "new!");
    // Duplicated: the second copy waits in the input when the next command goes out.
    Switch(*bench, "duplicate-answer", true);
    EXPECT_EQ(Read(0), 6);
    EXPECT_EQ(Data(*link), "old!");
    Switch(*bench, "duplicate-answer", false);
    EXPECT_EQ(Read(1), 6);
    EXPECT_EQ(Data(*link), "new!");
}

TEST_F(LinkOnReader, SplitAndShortAnswers) {
    Open(Dialect::Transpo, 9600, 9600);
    bench->Model().SetBlock(0, {1, 2, 3, 4});
    Switch(*bench, "split-answer", true);
    EXPECT_EQ(Read(0), 6);
    EXPECT_EQ(Data(*link), std::string("\x01\x02\x03\x04"));
    Switch(*bench, "split-answer", false);
    Switch(*bench, "short-answers", true);
    EXPECT_EQ(Read(0), 6);
    EXPECT_EQ(link->DataLength(), 2);  // what the device must not take for a block
}

TEST_F(LinkOnReader, AnyRateOfTheLine) {
    Open(Dialect::Transpo, 56000, 9600);
    EXPECT_EQ(link->SendCommand(0x10, 0xE0, 0, nullptr), 21);
    link->SetBaud(56000);
    EXPECT_EQ(link->SendCommand(0x10, 0xE0, 0, nullptr), 6);
    auto frames = bench->Model().Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rate, 9600);
    EXPECT_FALSE(frames[0].answered);
    EXPECT_EQ(frames[1].rate, 56000);
    EXPECT_TRUE(frames[1].answered);
}

TEST_F(LinkOnReader, PulledAdapter) {
    Open(Dialect::Lowband, 9600, 9600);
    EXPECT_EQ(link->SendCommand(1, 0x40, 0, nullptr), 6);
    bench->Sim().Unplug();
    EXPECT_EQ(link->Receive(), -1);
    EXPECT_EQ(link->Status(), 18);
    EXPECT_EQ(link->SendCommand(1, 0x40, 0, nullptr), 21);
    EXPECT_EQ(link->Status(), 28);
    // The same COM number opens the adapter again once it is back.
    link->Open(false);
    link->Open(true);
    EXPECT_FALSE(link->IsOpen());
    ASSERT_TRUE(bench->Sim().Replug());
    link->Open(true);
    ASSERT_TRUE(link->IsOpen());
    EXPECT_EQ(link->SendCommand(1, 0x40, 0, nullptr), 6);
}

}  // namespace
