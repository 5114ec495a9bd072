// The reader's port on a simulated MRZ reader: how the line is set up, who may open it,
// documents whatever pieces they arrive in, and a pulled cable.
#include "access_ocr32x.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "mrz_bench.h"

using namespace mrzline;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Opens AccessOCR32x on a simulated reader behind COM3, lets the simulator send bytes and polls
// CheckFrame for the records made of them. CheckFrame waits a short while for input, hands out
// what is finished and keeps an unfinished frame for the next call; once the cable is gone it
// hands out the remainder and PortLost turns true. The bench owns the simulator and sim only
// points into it, so sim is good for as long as the fixture lives. Readers are locals of the tests
// and therefore close before the bench goes away.
class AccessOCR32xTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bench.Ready());
        sim = bench.Add(3);
        ASSERT_NE(sim, nullptr);
    }

    // Records until n came or the time ran out.
    std::vector<DocumentInfo> Collect(AccessOCR32x& reader, size_t n, int timeoutMs = 5000) {
        std::vector<DocumentInfo> got;
        const auto until = Clock::now() + milliseconds(timeoutMs);
        // No sleep is needed, because CheckFrame itself waits when there is no input.
        while (got.size() < n && Clock::now() < until) {
            for (DocumentInfo& info : reader.CheckFrame()) got.push_back(std::move(info));
            // Looked at after the records were taken, so those given out along with the loss are
            // kept. Without the break the loop would spin until the timeout, as CheckFrame no
            // longer waits on a lost port.
            if (reader.PortLost()) break;
        }
        return got;
    }

    mrz_test::MrzBench bench;
    mrz_sim::MrzReaderSim* sim = nullptr;
};

TEST_F(AccessOCR32xTest, OpensTheLineRaw57600EightN1) {
    auto reader = AccessOCR32x::Create("\\\\.\\COM3");
    ASSERT_TRUE(reader);
    EXPECT_EQ(sim->Port().LineRate(), 57600);
    // The slave's settings, seen from the master.
    struct termios t {};
    ASSERT_EQ(tcgetattr(sim->Port().Master(), &t), 0);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // Any of these would alter the data on its way: ICRNL, for one, turns the CR that ends a zone
    // line into LF, which the zone parser does not accept as a line end, and IXON takes the flow
    // control characters out of the input.
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // With both at 0 a read returns at once with whatever is there, so the wait for input has to
    // happen outside the read.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(AccessOCR32xTest, PortNames) {
    const std::string slave = sim->Port().SlavePath();
    // The prefix is optional, for COM names and paths alike. COM4 is refused because the bench
    // links it to a path that does not exist, and /dev/null although it does exist.
    struct Case {
        std::string name;
        bool opens;
    } cases[] = {
        {"\\\\.\\COM3", true}, {"COM3", true},          {slave, true},  {"\\\\.\\" + slave, true},
        {"COM4", false},       {"COM0", false},         {"COM", false}, {"COM03", false},
        {"COM3x", false},      {"LPT1", false},         {"", false},    {"\\\\.\\", false},
        {"/dev/null", false},  {"/nonexistent", false},
    };
    for (const Case& c : cases) {
        auto reader = AccessOCR32x::Create(c.name.c_str());
        EXPECT_EQ(reader != nullptr, c.opens) << c.name;
    }
    // Apart from the table, because a std::string cannot be made from a null pointer.
    EXPECT_FALSE(AccessOCR32x::Create(nullptr));
}

TEST_F(AccessOCR32xTest, TheLineOpensForOneReaderAtATime) {
    auto first = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(first);
    EXPECT_FALSE(AccessOCR32x::Create("COM3"));
    // The path behind COM3 is the same line under another name, so it has to be refused as well.
    EXPECT_FALSE(AccessOCR32x::Create(sim->Port().SlavePath().c_str()));
    first.reset();
    EXPECT_TRUE(AccessOCR32x::Create("COM3"));
}

TEST_F(AccessOCR32xTest, NothingSentGivesNothingWithinAReadsTime) {
    auto reader = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(reader);
    const auto start = Clock::now();
    EXPECT_TRUE(reader->CheckFrame().empty());
    const auto took = Clock::now() - start;
    // The lower bound shows that CheckFrame waits for input instead of returning at once, which
    // keeps polling loops from using up the processor.
    EXPECT_GE(took, milliseconds(90));
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_FALSE(reader->PortLost());
}

TEST_F(AccessOCR32xTest, DocumentsWhateverPiecesTheyComeIn) {
    auto reader = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(reader);
    const std::string td3 = sim->FrameOf(mrz_sim::SpecimenTD3());
    const std::string td1 = sim->FrameOf(mrz_sim::SpanishCard());
    // Each cut is an offset into bytes, so {5, 40, 70} sends four pieces and {} a single one. The
    // length of numbers is also the count of records expected.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<size_t> cuts;
        std::vector<std::string> numbers;  // DNI numbers, "" for a raw record
    } cases[] = {
        {"in the start bytes", td3, {1}, {"L898902C3"}},
        {"after the start bytes", td3, {2}, {"L898902C3"}},
        {"inside a line", td3, {30}, {"L898902C3"}},
        {"between the lines", td1, {33}, {"12345678Z"}},
        {"in the end bytes", td1, {td1.size() - 1}, {"12345678Z"}},
        {"in four pieces", td1, {5, 40, 70}, {"12345678Z"}},
        {"two in one write", td3 + td1, {}, {"L898902C3", "12345678Z"}},
        {"two, split inside the second", td3 + td1, {td3.size() + 10}, {"L898902C3", "12345678Z"}},
        {"a cut frame, then a whole one", td3.substr(0, 60) + td1, {}, {"", "12345678Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reader writes each piece once the one before was read: from a thread of its own.
        auto sent = std::async(std::launch::async, [&] { return sim->SendSplit(c.bytes, c.cuts); });
        std::vector<DocumentInfo> got = Collect(*reader, c.numbers.size());
        EXPECT_TRUE(sent.get());
        ASSERT_EQ(got.size(), c.numbers.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].parsed, !c.numbers[i].empty()) << i;
            EXPECT_EQ(got[i].dniNumber, c.numbers[i]) << i;
            EXPECT_FALSE(got[i].failed) << i;
        }
        if (!got.empty() && !got[0].parsed) {
            EXPECT_EQ(got[0].rawBytes, td3.substr(0, 60));
        }
        // One reader serves all the cases, so a record left over here would turn up in the next
        // one.
        EXPECT_TRUE(reader->CheckFrame().empty());
    }
}

TEST_F(AccessOCR32xTest, FramingSetByTheDevice) {
    auto reader = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(reader);
    Framing framing;
    framing.start = {2};
    framing.end = {3};
    // Both sides have to agree before anything is sent. The line ends need no such call, since the
    // parser takes CR, DLE and DLE CR alike.
    reader->SetFraming(framing);
    sim->Format().start = "\x02";
    sim->Format().end = "\x03";
    sim->Format().lineEnd = mrz_sim::LineEnd::DLE_CR;
    ASSERT_TRUE(sim->Send(sim->FrameOf(mrz_sim::ChileanCard())));
    std::vector<DocumentInfo> got = Collect(*reader, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].parsed);
    EXPECT_EQ(got[0].dniNumber, "12345678K");
}

TEST_F(AccessOCR32xTest, APulledCableGivesTheBytesReceivedThenPortLost) {
    auto reader = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(reader);
    const std::string td3 = sim->FrameOf(mrz_sim::SpecimenTD3());
    ASSERT_TRUE(sim->Send(td3.substr(0, 50)));
    // The reader takes the unfinished frame and keeps it.
    const auto until = Clock::now() + std::chrono::seconds(5);
    // Unplugging before the input has been drained could lose bytes that the last check expects,
    // so this goes on until none is waiting or five seconds are over.
    do {
        EXPECT_TRUE(reader->CheckFrame().empty());
    } while (sim->Port().InputWaiting() != 0 && Clock::now() < until);
    ASSERT_EQ(sim->Port().InputWaiting(), 0);
    sim->Unplug();
    std::vector<DocumentInfo> got = Collect(*reader, 1);
    EXPECT_TRUE(reader->PortLost());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].parsed);
    EXPECT_EQ(got[0].rawBytes, td3.substr(0, 50));
    // Nothing more, and at once.
    const auto start = Clock::now();
    EXPECT_TRUE(reader->CheckFrame().empty());
    // 50 ms is less than the 90 ms an idle read takes at least, so a pass means there was no wait.
    EXPECT_LT(Clock::now() - start, milliseconds(50));
    EXPECT_TRUE(reader->PortLost());
    // The port is free for the reader put back.
    ASSERT_TRUE(sim->Replug());
    // The first reader object still exists here, so the line must have been released when the loss
    // was noticed, not on destruction.
    auto again = AccessOCR32x::Create("COM3");
    ASSERT_TRUE(again);
    ASSERT_TRUE(sim->Present(mrz_sim::SpecimenTD1()));
    got = Collect(*again, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dniNumber, "D23145890");
}

}  // namespace
