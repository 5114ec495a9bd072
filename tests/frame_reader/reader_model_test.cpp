// The reader simulator's protocol core: framing, line settings, answers and switches.
#include "reader_model.h"

#include <gtest/gtest.h>

namespace frame_reader {
namespace {

// The flag stands for 8N1; with false the reader does not answer, as the test of the line settings
// shows.
const LineSettings kLine9600{9600, true};

// Joins the bytes and drops the delays and the borders between chunks, so tests of timing or
// splitting compare the chunks themselves.
std::string All(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const Chunk& c : chunks) s += c.bytes;
    return s;
}

// The first input ends with four characters of a good frame. They must be kept and completed by
// the next input, while the text and the damaged frame before them go to Outside() and are not
// counted as frames.
TEST(ReaderModel, FramesAreCutFromAnyBytes) {
    ReaderModel m(Dialect::Lowband);
    const std::string list = BuildFrame(3, 1, 0x40, "");
    std::string damaged = BuildFrame(3, 6, 0x61, "");
    // One flipped bit in the last byte spoils the check and leaves the rest of the frame as it
    // was.
    damaged.back() ^= 1;
    // Opening text, a damaged frame, then a good one cut in two.
    EXPECT_TRUE(m.Input("010A000301430600" + damaged + list.substr(0, 4), kLine9600).empty());
    EXPECT_EQ(All(m.Input(list.substr(4), kLine9600)),
              BuildFrame(3, 1, 0x40, std::string("\0\x01\x02\x05\x06\x01\x00", 7)));
    EXPECT_EQ(m.Outside(), "010A000301430600" + damaged);
    ASSERT_EQ(m.FrameCount(), 1u);
    auto f = m.Frames()[0];
    EXPECT_EQ(f.header1, 3);
    EXPECT_EQ(f.header2, 1);
    EXPECT_EQ(f.command, 0x40);
    EXPECT_TRUE(f.answered);
    EXPECT_EQ(f.rate, 9600);
}

// The same command comes at the wrong rate, in the wrong format and then correctly. All three are
// recorded, and only the last is marked as answered.
TEST(ReaderModel, AnswersOnlyAt8N1AndItsRate) {
    ReaderModel m(Dialect::Transpo, 19200);
    const std::string version = BuildFrame(0x10, 0x80, 0xE0, "");
    EXPECT_TRUE(m.Input(version, kLine9600).empty());
    EXPECT_TRUE(m.Input(version, {19200, false}).empty());
    // The literal is split because "\x02" would otherwise take the following digits into its
    // escape. The 13 bytes are 4, then 8 digits and a NUL.
    EXPECT_EQ(All(m.Input(version, {19200, true})), BuildFrame(0x10, 0x80, 0xE0,
                                                               std::string("\x05\x01\x00\x02"
                                                                           "00012345\0",
                                                                           13)));
    auto frames = m.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(frames[0].answered);
    EXPECT_FALSE(frames[1].answered);
    EXPECT_TRUE(frames[2].answered);
}

// A write carries the block number and four bytes and is answered without data; a read of that
// block then returns the four bytes. Here too the literal is split, as "abcd" are hexadecimal
// digits.
TEST(ReaderModel, TranspoBlocks) {
    ReaderModel m(Dialect::Transpo);
    EXPECT_EQ(All(m.Input(BuildFrame(0x10, 0x80, 0x21,
                                     "\x02"
                                     "abcd"),
                          kLine9600)),
              BuildFrame(0x10, 0x80, 0x21, ""));
    EXPECT_EQ(All(m.Input(BuildFrame(0x10, 0x80, 0x20, "\x02"), kLine9600)),
              BuildFrame(0x10, 0x80, 0x20, "abcd"));
    EXPECT_EQ((m.Block(2)), (std::array<uint8_t, 4>{'a', 'b', 'c', 'd'}));
    Switches s;
    s.noTag = true;
    m.SetSwitches(s);
    // Without a tag the answer has no data and its second header byte is 0x82 instead of 0x80.
    EXPECT_EQ(All(m.Input(BuildFrame(0x10, 0x80, 0x20, "\x02"), kLine9600)),
              BuildFrame(0x10, 0x82, 0x20, ""));
}

TEST(ReaderModel, LowbandTagOutputsAndSetUp) {
    ReaderModel m(Dialect::Lowband);
    const std::string number("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    EXPECT_EQ(All(m.Input(BuildFrame(3, 6, 0x62, number), kLine9600)),
              BuildFrame(3, 6, 0x62, std::string(1, '\0') + number));
    // The first byte sent is the lowest of the number, so 01 02 up to 08 becomes
    // 0x0807060504030201.
    EXPECT_EQ(m.Tag(), 0x0807060504030201ull);
    EXPECT_EQ(All(m.Input(BuildFrame(3, 6, 0x61, ""), kLine9600)),
              BuildFrame(3, 6, 0x61, std::string("\0\x01", 2) + number));
    m.Input(BuildFrame(3, 1, 0x43, "\x02\x01"), kLine9600);
    EXPECT_EQ(m.Output(2), 1);
    // The set-ups are listed by the second header byte of their commands, in the order of arrival.
    for (int app : {2, 3, 7})
        m.Input(BuildFrame(3, static_cast<uint8_t>(app), 0x49, ""), kLine9600);
    EXPECT_EQ(m.SetUps(), (std::vector<int>{2, 3, 7}));

    Switches s;
    // With this switch the answer to a write differs from the right echo, and the tag keeps its
    // earlier number.
    s.wrongEcho = true;
    m.SetSwitches(s);
    std::string answer = All(m.Input(BuildFrame(3, 6, 0x62, std::string(8, '\x11')), kLine9600));
    EXPECT_NE(answer, BuildFrame(3, 6, 0x62, std::string(1, '\0') + std::string(8, '\x11')));
    EXPECT_EQ(m.Tag(), 0x0807060504030201ull);  // nothing written
}

// Every row gets a fresh model, so block 0 still holds four zero bytes and one switch cannot
// affect the next. The short answer is a well-formed frame with two data bytes instead of four;
// the split one arrives in two chunks, cut after 6 bytes, the second with its own delay.
TEST(ReaderModel, SwitchesShapeTheAnswers) {
    const std::string command = BuildFrame(0x10, 0x80, 0x20, std::string(1, '\0'));
    const std::string answer = BuildFrame(0x10, 0x80, 0x20, std::string(4, '\0'));
    std::string swapped = answer;
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    struct Case {
        const char* name;
        std::vector<Chunk> expected;
    } cases[] = {
        {"silent", {}},
        {"swapped-check", {{0, swapped}}},
        {"short-answers", {{0, BuildFrame(0x10, 0x80, 0x20, std::string(2, '\0'))}}},
        {"split-answer", {{0, answer.substr(0, 6)}, {kSplitGapMs, answer.substr(6)}}},
        {"late-answer", {{kLateMs, answer}}},
        {"duplicate-answer", {{0, answer + answer}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderModel m(Dialect::Transpo);
        Switches s;
        ASSERT_TRUE(SetSwitchByName(s, c.name, true));
        m.SetSwitches(s);
        auto out = m.Input(command, kLine9600);
        // The loop below indexes the expected chunks by the received ones, so a different count
        // has to end the test here.
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].delayMs, c.expected[i].delayMs);
            EXPECT_EQ(out[i].bytes, c.expected[i].bytes);
        }
    }
    Switches s;
    EXPECT_FALSE(SetSwitchByName(s, "no-such-switch", true));

    ReaderModel m(Dialect::Transpo);
    // Passes over a single command; the one after it is answered as usual.
    m.SkipNext();
    EXPECT_TRUE(m.Input(command, kLine9600).empty());
    EXPECT_EQ(All(m.Input(command, kLine9600)), answer);
}

}  // namespace
}  // namespace frame_reader
