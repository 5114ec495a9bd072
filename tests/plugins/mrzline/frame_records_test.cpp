// What the reader sent, cut into records whatever pieces the reads deliver (the clock is
// the test's).
#include "frame_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mrz_document.h"
#include "mrz_output.h"

using namespace mrzline;

namespace {

using Clock = FrameRecords::Clock;
using std::chrono::milliseconds;
using Records = std::vector<std::string>;

// Feeds bytes to FrameRecords at invented times and compares the records it gives out. Add stores
// bytes with their arrival time; Take gives out what is complete by its end bytes, by the start of
// a following frame or by reaching 1024 bytes, and the remainder once no byte has come for the
// quiet time or a flush is asked for. As the times are arguments, the tests need no sleeping and
// can stop one millisecond short of a limit.
const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

std::string TD3Frame() {
    return mrz_sim::Frame(mrz_sim::ZoneLines(mrz_sim::SpecimenTD3()), mrz_sim::Output());
}
std::string TD1Frame() {
    return mrz_sim::Frame(mrz_sim::ZoneLines(mrz_sim::SpanishCard()), mrz_sim::Output());
}

Records AddAndTake(FrameRecords& r, const std::string& bytes, Clock::time_point at) {
    r.Add(bytes.data(), bytes.size(), at);
    return r.Take(at);
}

TEST(FrameRecords, AFrameSplitAnywhereIsOneRecord) {
    const std::string frame = TD3Frame();
    // Covers cuts inside the two start bytes and inside the two end bytes too, where neither half
    // can be recognised alone.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        FrameRecords r;
        EXPECT_TRUE(AddAndTake(r, frame.substr(0, cut), t0).empty()) << cut;
        // One millisecond before the quiet time is over. This Take must leave the bytes in place,
        // since the rest is then added with an earlier time, 250 ms.
        EXPECT_EQ(r.Take(t0 + milliseconds(299)), Records()) << cut;
        EXPECT_EQ(AddAndTake(r, frame.substr(cut), t0 + milliseconds(250)), Records{frame}) << cut;
        EXPECT_EQ(r.Pending(), 0u);
    }
    // In three pieces, each of a byte or more.
    FrameRecords r;
    EXPECT_TRUE(AddAndTake(r, frame.substr(0, 1), t0).empty());
    EXPECT_TRUE(AddAndTake(r, frame.substr(1, 40), t0 + milliseconds(200)).empty());
    // The frame takes 400 ms in all, longer than the quiet time, but no gap is over 200 ms: the
    // time runs from the latest bytes, not the first.
    EXPECT_EQ(AddAndTake(r, frame.substr(41), t0 + milliseconds(400)), Records{frame});
}

TEST(FrameRecords, BackToBackFramesAreRecordsInOrder) {
    FrameRecords r;
    EXPECT_EQ(AddAndTake(r, TD3Frame() + TD1Frame() + TD3Frame(), t0),
              (Records{TD3Frame(), TD1Frame(), TD3Frame()}));
    // The second frame's first half waits for the rest.
    const std::string second = TD1Frame();
    EXPECT_EQ(AddAndTake(r, TD3Frame() + second.substr(0, 20), t0), Records{TD3Frame()});
    EXPECT_EQ(AddAndTake(r, second.substr(20), t0 + milliseconds(100)), Records{second});
}

TEST(FrameRecords, ACutFrameEndsWhereTheNextBegins) {
    const std::string cut = TD3Frame().substr(0, 50);
    FrameRecords r;
    EXPECT_EQ(AddAndTake(r, cut + TD1Frame(), t0), (Records{cut, TD1Frame()}));
    // Bytes before a frame are a record of their own.
    EXPECT_EQ(AddAndTake(r, "noise" + TD1Frame(), t0), (Records{"noise", TD1Frame()}));
    // A cut frame whose rest never comes: a record after the quiet time.
    EXPECT_TRUE(AddAndTake(r, cut, t0).empty());
    EXPECT_TRUE(r.Take(t0 + milliseconds(FrameRecords::kQuietMs - 1)).empty());
    EXPECT_EQ(r.Take(t0 + milliseconds(FrameRecords::kQuietMs)), Records{cut});
}

TEST(FrameRecords, BytesWithoutEndBytesAfterTheQuietTime) {
    const std::string bare = mrz_sim::Frame(mrz_sim::ZoneLines(mrz_sim::SpecimenTD1()),
                                            mrz_sim::Output{"", "", mrz_sim::LineEnd::CR, true});
    FrameRecords r;
    EXPECT_TRUE(AddAndTake(r, bare.substr(0, 30), t0).empty());
    // New bytes start the quiet time again.
    EXPECT_TRUE(AddAndTake(r, bare.substr(30), t0 + milliseconds(250)).empty());
    // 500 ms after the first bytes but only 250 ms after the latest; at 550 ms the full 300 ms
    // have passed.
    EXPECT_TRUE(r.Take(t0 + milliseconds(500)).empty());
    EXPECT_EQ(r.Take(t0 + milliseconds(550)), Records{bare});
    EXPECT_EQ(AddAndTake(r, "ABCDE", t0 + milliseconds(1000)), Records());
    EXPECT_EQ(r.Take(t0 + milliseconds(1300)), Records{"ABCDE"});
}

TEST(FrameRecords, RecordsHoldAtMost1024Bytes) {
    FrameRecords r;
    const std::string noise(1500, 'x');
    // A full 1024 bytes go out at once, without waiting for quiet; the other 476 of the 1500 have
    // to wait.
    EXPECT_EQ(AddAndTake(r, noise, t0), Records{std::string(1024, 'x')});
    EXPECT_EQ(r.Take(t0 + milliseconds(300)), Records{std::string(476, 'x')});
    // A frame longer than that: its first 1024 bytes, then the rest up to its end bytes.
    const std::string longFrame = "\x1C\x02" + std::string(1100, 'y') + "\x03\x1D";
    // 2 + 1100 + 2 = 1104 bytes, so the second record holds 80. It goes out at once although it
    // has no start bytes, because its end bytes complete it.
    EXPECT_EQ(AddAndTake(r, longFrame, t0),
              (Records{longFrame.substr(0, 1024), longFrame.substr(1024)}));
}

TEST(FrameRecords, FramingWithoutStartOrEndBytes) {
    // The literals are split because a hex escape takes in all hex digits that follow, and A and B
    // are such digits.
    const std::string a = "\x02"
                          "AAAA"
                          "\x03",
                      b = "\x02"
                          "BBBB"
                          "\x03";
    // now is what comes out on adding both frames, later what the quiet time brings. With start
    // bytes only, b's start ends a, but nothing ends b; with neither, no boundary is known and
    // both come as one record.
    struct Case {
        const char* what;
        std::vector<uint8_t> start, end;
        Records now, later;
    } cases[] = {
        {"end bytes only", {}, {0x03}, {a, b}, {}},
        {"start bytes only", {0x02}, {}, {a}, {b}},
        {"neither", {}, {}, {}, {a + b}},
        {"both", {0x02}, {0x03}, {a, b}, {}},
    };
    for (const Case& c : cases) {
        Framing f;
        f.start = c.start;
        f.end = c.end;
        FrameRecords r;
        r.SetFraming(f);
        EXPECT_EQ(AddAndTake(r, a + b, t0), c.now) << c.what;
        EXPECT_EQ(r.Take(t0 + milliseconds(FrameRecords::kQuietMs)), c.later) << c.what;
    }
}

TEST(FrameRecords, FlushGivesOutWhatIsLeft) {
    FrameRecords r;
    const std::string frame = TD3Frame();
    EXPECT_TRUE(AddAndTake(r, frame + frame.substr(0, 30), t0).size() == 1);
    EXPECT_EQ(r.Take(t0, true), Records{frame.substr(0, 30)});
    EXPECT_EQ(r.Pending(), 0u);
    // With nothing pending a flush gives no record, not an empty one.
    EXPECT_TRUE(r.Take(t0, true).empty());
}

}  // namespace
