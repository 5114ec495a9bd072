// The reader link on a line in memory: frames sent, answers received by both builds,
// retries, give-up and line failures.
#include "reader_link.h"

#include <gtest/gtest.h>

#include <chrono>

#include "frames.h"
#include "memory_port.h"

using namespace reader_link;

namespace {

using Build = CReaderLink::Build;

// A link of the chosen build, already open on port 3 of a line in memory that the test can fill
// and inspect. The pacing callbacks capture this, so a Linked must stay where it was built.
struct Linked {
    explicit Linked(Build build) : line(std::make_shared<MemoryLine>()) {
        link = std::make_unique<CReaderLink>(build, std::make_unique<MemoryPort>(line));
        line->present = {3};
        link->SetPort(3);
        link->Open(true);
        line->writes.clear();  // the Lowband opening text
        line->discards = 0;
        // Pauses are added up instead of slept, so a test can check the waiting time exactly and
        // still finish at once.
        link->SetPacing([this](int ms) { paused += ms; }, [this] { return giveUp; });
    }
    std::string Data() const {
        return std::string(reinterpret_cast<const char*>(link->Data()),
                           static_cast<size_t>(link->DataLength()));
    }
    std::shared_ptr<MemoryLine> line;
    std::unique_ptr<CReaderLink> link;
    int paused = 0;
    bool giveUp = false;
};

TEST(ReaderLink, CommandFrames) {
    Linked transpo(Build::Transpo);
    transpo.line->answer = [](const std::string&) { return Frame(0x10, 0x80, 0x20, "abcd"); };
    EXPECT_EQ(transpo.link->SendCommand(0x10, 0x20, 1, (const uint8_t*)"\x04"), 6);
    EXPECT_EQ(transpo.link->SendCommand(0x55, 0xE0, 0, nullptr), 6);
    ASSERT_EQ(transpo.line->writes.size(), 2u);
    // 1 starts the frame, then 9 and 0 give the length of the whole frame, low byte first. Three
    // header bytes, the data byte 4 and two check bytes make up the 9.
    EXPECT_EQ(transpo.line->writes[0], Bytes({1, 9, 0, 0x10, 0x80, 0x20, 4, 0xBC, 0x43}));
    // Transpo does not send the first argument: the call passed 0x55, yet the header still reads
    // 0x10, 0x80.
    EXPECT_EQ(transpo.line->writes[1], Frame(0x10, 0x80, 0xE0, ""));
    EXPECT_EQ(transpo.line->writes[1].size(), 8u);

    Linked lowband(Build::Lowband);
    lowband.line->answer = [](const std::string&) { return Frame(0x03, 0x06, 0x41, ""); };
    EXPECT_EQ(lowband.link->SendCommand(6, 0x41, 1, (const uint8_t*)"\x0A"), 6);
    // Lowband does send the first argument: 6 becomes the second header byte, after a fixed 0x03.
    EXPECT_EQ(lowband.line->writes.at(0), Frame(0x03, 0x06, 0x41, "\x0A"));

    // 56 data bytes fit the transmit buffer; 57 are refused before anything is written.
    std::string big(57, 'x');
    // With the 8 bytes around the data, 56 data bytes make a frame of 64.
    EXPECT_EQ(lowband.link->SendCommand(1, 0x62, 56, (const uint8_t*)big.data()), 6);
    EXPECT_EQ(lowband.line->writes.at(1), Frame(0x03, 0x01, 0x62, big.substr(0, 56)));
    EXPECT_EQ(lowband.link->SendCommand(1, 0x62, 57, (const uint8_t*)big.data()), 21);
    EXPECT_EQ(lowband.line->writes.size(), 2u);
}

// One row of the Receivers table. chunks and results must have the same length, while status, data
// and left are checked once, after the last call. A result of 2 means an answer was taken, 0 that
// more bytes are needed, -1 that the input was refused.
struct ReceiveCase {
    const char* what;
    Build build;
    std::vector<std::string> chunks;  // queued before each Receive call
    std::vector<int> results;         // of each call
    int status;
    std::string data;  // the receive data afterwards
    size_t left;       // bytes still queued afterwards
};

// Feeds raw bytes to Receive without sending a command, so only the parsing is tested. The builds
// differ in how much they consume: Transpo takes one frame per call and leaves the next queued,
// Lowband works through all that is waiting and keeps the data of the last good frame.
TEST(ReaderLink, Receivers) {
    const std::string good = Frame(0x10, 0x80, 0x20, "\x11\x22\x33\x44");
    const std::string other = Frame(0x10, 0x80, 0x20, "\x55\x66\x77\x88");
    std::string swapped = good;
    // Exchanges the two check bytes, so the length and data are intact and only the check can
    // fail.
    std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
    // 0x82 in place of 0x80 is what Transpo reports as status 31. In the split case it lies within
    // the first 6 bytes, so the first call already returns -1 before the check bytes arrive.
    const std::string noTag = Frame(0x10, 0x82, 0x20, "");
    const std::string full = Frame(0x03, 0x01, 0x40, std::string(64, 'z'));
    // One data byte above the limit, 73 bytes in all. Transpo refuses it after the three bytes of
    // start and length, which leaves 70 queued.
    std::string tooLong = Frame(0x03, 0x01, 0x40, std::string(65, 'z'));
    // Claims a length of 7, though a frame without data already takes 8. Transpo stops after three
    // bytes and leaves 5, while Lowband uses up the input and keeps status 0.
    std::string tooShort = Bytes({1, 7, 0, 0x10, 0x80, 0x20, 0, 0});
    // In the mixed Lowband rows the first frame decides the result: good then damaged gives 2,
    // damaged then good gives -1. In the second case the good data is stored all the same and the
    // status ends at 0, so -1 does not imply an error status.
    const ReceiveCase cases[] = {
        {"whole answer", Build::Transpo, {good}, {2}, 0, "\x11\x22\x33\x44", 0},
        {"split answer",
         Build::Transpo,
         {good.substr(0, 5), good.substr(5)},
         {0, 2},
         0,
         "\x11\x22\x33\x44",
         0},
        {"split in the data",
         Build::Lowband,
         {good.substr(0, 8), good.substr(8)},
         {0, 2},
         0,
         "\x11\x22\x33\x44",
         0},
        {"noise first", Build::Transpo, {"\x7f\x02" + good}, {2}, 0, "\x11\x22\x33\x44", 0},
        {"two queued, Transpo takes the first",
         Build::Transpo,
         {good + other, ""},
         {2, 2},
         0,
         "\x55\x66\x77\x88",
         0},
        {"two queued, first only",
         Build::Transpo,
         {good + other},
         {2},
         0,
         "\x11\x22\x33\x44",
         other.size()},
        {"two queued, Lowband takes both",
         Build::Lowband,
         {good + other},
         {2},
         0,
         "\x55\x66\x77\x88",
         0},
        {"swapped check", Build::Transpo, {swapped}, {-1}, 231, "", 0},
        {"swapped check", Build::Lowband, {swapped}, {-1}, 231, "", 0},
        {"no tag", Build::Transpo, {noTag}, {-1}, 31, "", 0},
        {"no tag split",
         Build::Transpo,
         {noTag.substr(0, 6), noTag.substr(6)},
         {-1, -1},
         31,
         "",
         0},
        {"no tag flag means nothing to Lowband", Build::Lowband, {noTag}, {2}, 0, "", 0},
        {"64 data bytes", Build::Lowband, {full}, {2}, 0, std::string(64, 'z'), 0},
        {"65 data bytes", Build::Transpo, {tooLong}, {-1}, 1, "", tooLong.size() - 3},
        {"length below 8", Build::Transpo, {tooShort}, {-1}, 1, "", tooShort.size() - 3},
        {"length below 8", Build::Lowband, {tooShort}, {-1}, 0, "", 0},
        // A damaged or cut frame after a good one leaves the good answer in place.
        {"good then damaged", Build::Lowband, {good + swapped}, {2}, 0, "\x11\x22\x33\x44", 0},
        {"good then cut",
         Build::Lowband,
         {good + other.substr(0, 9)},
         {2},
         0,
         "\x11\x22\x33\x44",
         0},
        {"damaged then good", Build::Lowband, {swapped + other}, {-1}, 0, "\x55\x66\x77\x88", 0},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(std::string(c.what) +
                     (c.build == Build::Transpo ? " (Transpo)" : " (Lowband)"));
        // A new link and line for each case, so no status, data or queued bytes carry over.
        Linked l(c.build);
        // Has to be fatal, because the loop below indexes results by the position in chunks.
        ASSERT_EQ(c.chunks.size(), c.results.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            // An empty chunk adds nothing, so that call can only work on what the previous one
            // left queued.
            l.line->Queue(c.chunks[i]);
            EXPECT_EQ(l.link->Receive(), c.results[i]) << "call " << i;
        }
        EXPECT_EQ(l.link->Status(), c.status);
        EXPECT_EQ(l.Data(), c.data);
        EXPECT_EQ(l.line->input.size(), c.left);
    }
}

TEST(ReaderLink, LineErrorsAreReadErrors) {
    for (Build build : {Build::Transpo, Build::Lowband}) {
        Linked l(build);
        l.line->Queue("\x01\x09");
        l.line->errors = kSerialFrameError;
        EXPECT_EQ(l.link->Receive(), -1);
        EXPECT_EQ(l.link->Status(), 18);
        EXPECT_STREQ(l.link->StatusText(), "Read error");
        // The two bytes of the begun frame are dropped with the error, so they cannot be joined to
        // bytes that arrive later.
        EXPECT_TRUE(l.line->input.empty());

        l.line->statusFails = true;  // the adapter is gone
        EXPECT_EQ(l.link->Receive(), -1);
        EXPECT_EQ(l.link->Status(), 18);
    }
}

TEST(ReaderLink, AnswersAreTakenForTheirOwnCommandOnly) {
    Linked l(Build::Transpo);
    // A late answer to an earlier command waits in the input when the next one is sent.
    l.line->Queue(Frame(0x10, 0x80, 0x20, "OLD!"));
    // Header and command match the queued frame, so nothing but the data tells the two apart.
    // Transpo takes one frame per Receive, so OLD! would come back first if the waiting input were
    // not dropped.
    l.line->answer = [](const std::string&) { return Frame(0x10, 0x80, 0x20, "NEW!"); };
    EXPECT_EQ(l.link->SendCommand(0x10, 0x20, 1, (const uint8_t*)"\x01"), 6);
    EXPECT_EQ(l.Data(), "NEW!");
    // An answer without data leaves no earlier answer's bytes behind.
    l.line->answer = [](const std::string&) { return Frame(0x10, 0x80, 0x20, ""); };
    EXPECT_EQ(l.link->SendCommand(0x10, 0x20, 1, (const uint8_t*)"\x01"), 6);
    EXPECT_EQ(l.link->DataLength(), 0);
}

TEST(ReaderLink, DamagedAnswersSendTheCommandThreeTimes) {
    for (Build build : {Build::Transpo, Build::Lowband}) {
        Linked l(build);
        l.line->answer = [](const std::string&) {
            std::string f = Frame(0x10, 0x80, 0x20, "abcd");
            // Flips one bit of the last check byte; the rest of the frame stays valid.
            f.back() ^= 0x40;
            return f;
        };
        EXPECT_EQ(l.link->SendCommand(0x01, 0x20, 1, (const uint8_t*)"\x00"), 21);
        EXPECT_EQ(l.line->writes.size(), 3u);
        EXPECT_EQ(l.link->Status(), 231);
        // One 100 ms pause after each write and after each damaged answer.
        EXPECT_EQ(l.paused, 600);
    }
    Linked noTag(Build::Transpo);
    // A sound frame that says no tag is retried just like a damaged one, and the last status
    // remains.
    noTag.line->answer = [](const std::string&) { return Frame(0x10, 0x82, 0x20, ""); };
    EXPECT_EQ(noTag.link->SendCommand(0x10, 0x20, 1, (const uint8_t*)"\x00"), 21);
    EXPECT_EQ(noTag.line->writes.size(), 3u);
    EXPECT_EQ(noTag.link->Status(), 31);
    EXPECT_STREQ(noTag.link->StatusText(), "No tag");
}

TEST(ReaderLink, SecondAnswerAfterADamagedOne) {
    Linked l(Build::Lowband);
    int n = 0;
    l.line->answer = [&n](const std::string&) {
        std::string f = Frame(0x03, 0x06, 0x61, "0123456789");
        // Data starts at index 6, so f[8] is the third digit and turns from '2' into '3'. The
        // check bytes still belong to the old data, so only the first answer is refused.
        if (n++ == 0) f[8] ^= 1;
        return f;
    };
    EXPECT_EQ(l.link->SendCommand(6, 0x61, 0, nullptr), 6);
    EXPECT_EQ(l.line->writes.size(), 2u);
    EXPECT_EQ(l.Data(), "0123456789");
    // The check error of the first answer must not outlast the good second one.
    EXPECT_EQ(l.link->Status(), 0);
}

TEST(ReaderLink, WriteFailures) {
    // The frame has 8 bytes: a limit of 0 sends none of it and 5 cuts it short. Both must count as
    // a failed write.
    for (size_t limit : {size_t(0), size_t(5)}) {
        Linked l(Build::Transpo);
        l.line->writeLimit = limit;
        EXPECT_EQ(l.link->SendCommand(0x10, 0xE0, 0, nullptr), 21);
        EXPECT_EQ(l.link->Status(), 28);
        EXPECT_STREQ(l.link->StatusText(), "Access timeout");
        EXPECT_EQ(l.paused, 0);  // no wait for an answer to a frame not sent whole
    }
    Linked closed(Build::Lowband);
    closed.link->Open(false);
    EXPECT_EQ(closed.link->SendCommand(1, 0x40, 0, nullptr), 21);
    EXPECT_EQ(closed.link->Status(), 28);
}

TEST(ReaderLink, GivingUpWritesNothingMore) {
    Linked l(Build::Transpo);
    l.line->writeLimit = 0;
    // Leaves a status other than 0, so the check further down can show that giving up does not
    // change it.
    l.link->SendCommand(0x10, 0xE0, 0, nullptr);  // status 28
    // The largest size_t, which in effect lifts the limit.
    l.line->writeLimit = static_cast<size_t>(-1);
    l.giveUp = true;
    EXPECT_EQ(l.link->SendCommand(0x10, 0xE0, 0, nullptr), 21);
    EXPECT_EQ(l.line->writes.size(), 1u);  // only the failed one before
    EXPECT_EQ(l.link->Status(), 28);

    // Given up while the reader is silent: the wait ends at the next poll, one frame sent.
    Linked silent(Build::Lowband);
    int polls = 0;
    // Each pause counts as a poll. The count is 0 before the write, so the frame goes out, and the
    // third pause makes the give-up test true, which ends the wait at exactly 3.
    silent.link->SetPacing([&](int) { ++polls; }, [&] { return polls >= 3; });
    EXPECT_EQ(silent.link->SendCommand(1, 0x40, 0, nullptr), 21);
    EXPECT_EQ(silent.line->writes.size(), 1u);
    EXPECT_EQ(polls, 3);
}

// Silence is handled unlike damage: the frame is not repeated, and the failure shows only in the
// result 21, since the status stays as it was.
TEST(ReaderLink, SilentReaderGetsOneFrameAndAnAnswerWithinTwoSeconds) {
    Linked l(Build::Transpo);
    l.link->SetPacing(nullptr, nullptr);  // real 100 ms pauses
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.link->SendCommand(0x10, 0xE0, 0, nullptr), 21);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(l.line->writes.size(), 1u);
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LE(took, std::chrono::milliseconds(2600));
    EXPECT_EQ(l.link->Status(), 0);  // unchanged
}

TEST(ReaderLink, OpeningAndSettings) {
    auto line = std::make_shared<MemoryLine>();
    // 40 is present on the line, so its refusal below comes from the range of 1 to 39 and not from
    // a missing device.
    line->present = {1, 39, 40};
    CReaderLink link(Build::Lowband, std::make_unique<MemoryPort>(line));
    EXPECT_EQ(link.Port(), 0);
    EXPECT_EQ(link.Baud(), 9600);
    EXPECT_EQ(link.Status(), 0);
    EXPECT_STREQ(link.StatusText(), "OK");
    for (int number : {0, 40, -1}) {
        link.SetPort(number);
        link.Open(true);
        EXPECT_FALSE(link.IsOpen()) << number;
    }
    EXPECT_TRUE(line->opened.empty());  // no device touched

    link.SetPort(39);
    link.SetBaud(56000);
    link.Open(true);
    ASSERT_TRUE(link.IsOpen());
    EXPECT_EQ(line->rate, 56000);
    ASSERT_EQ(line->writes.size(), 1u);
    EXPECT_EQ(line->writes[0], "010A000301430600");
    // On an open port the new rate reaches the line at once, without reopening.
    link.SetBaud(19200);
    EXPECT_EQ(line->rate, 19200);
    // Setting the same number again keeps the port open; a different number closes it and waits
    // for another Open.
    link.SetPort(39);
    EXPECT_TRUE(link.IsOpen());
    link.SetPort(1);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(link.Port(), 1);

    // Port 1 is present here, so this covers a device that opens but cannot be set up. The link
    // must then report closed.
    line->configureFails = true;
    link.Open(true);
    EXPECT_FALSE(link.IsOpen());
    line->configureFails = false;
    line->present.clear();
    link.Open(true);
    EXPECT_FALSE(link.IsOpen());

    auto transpoLine = std::make_shared<MemoryLine>();
    transpoLine->present = {2};
    CReaderLink transpo(Build::Transpo, std::make_unique<MemoryPort>(transpoLine));
    transpo.SetPort(2);
    transpo.Open(true);
    EXPECT_TRUE(transpo.IsOpen());
    EXPECT_TRUE(transpoLine->writes.empty());  // no opening text
    transpo.Open(false);
    EXPECT_FALSE(transpo.IsOpen());
}

TEST(ReaderLink, StatusTexts) {
    const std::pair<int, const char*> texts[] = {
        {0, "OK"},      {1, "Frame error"}, {18, "Read error"},     {28, "Access timeout"},
        {31, "No tag"}, {231, "CRC error"}, {239, "Unknown error"}, {47, "Wrong deskey"},
        {2, ""},        {-1, ""},
    };
    // EXPECT_STREQ tells a null pointer from an empty string, so the codes 2 and -1, which have no
    // text, must still give a valid "".
    for (const auto& t : texts) EXPECT_STREQ(CReaderLink::StatusText(t.first), t.second);
}

}  // namespace
