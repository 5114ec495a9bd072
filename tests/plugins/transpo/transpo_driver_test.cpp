// The Transpo plug-in through dlopen on a RecordingHost, its reader simulated on a pty.
#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "reader_device_fixture.h"

namespace {

using frame_reader::Dialect;
using reader_test::CountCommand;
using reader_test::Ms;
using reader_test::WaitCommand;
using Block = std::array<uint8_t, 4>;
using Clock = std::chrono::steady_clock;

constexpr int kVersion = 0xE0;
constexpr int kRead = 0x20;
constexpr int kWrite = 0x21;

class Transpo : public reader_test::ReaderDeviceTest {
  protected:
    // A reader on COM<com> at `rate`, the device set to that port (0: it scans).
    void Start(int rate, int com, int port, bool blockFormat = false) {
        StartReader(Dialect::Transpo, rate, com);
        if (port) Host().PutInt(kDevice, "Puerto", port);
        if (blockFormat) Host().PutInt(kDevice, "Formato", 1);
        ASSERT_NE(StartDevice("transpo"), nullptr);
        ASSERT_TRUE(WaitStatus("Ready", 15000)) << Status("Error");
    }
    void PutTag(const Block& b0, const Block& b1, const Block& b2, const Block& b3,
                const Block& b4) {
        int n = 0;
        for (const Block& b : {b0, b1, b2, b3, b4}) Model().SetBlock(n++, b);
    }
};

TEST_F(Transpo, ConfiguredPortWalksTheRates) {
    Start(56000, 7, 7);
    EXPECT_EQ(Status("Puerto"), "7");
    EXPECT_EQ(Status("VersionROM"), "V1.05 2 SN00012345");
    // A configured port's rate is not stored; connecting in inicio raises no event.
    EXPECT_FALSE(Host().Has(kDevice, "Baudaje"));
    EXPECT_EQ(Host().EventCount(), 0u);
    std::vector<int> rates;
    for (const auto& f : Model().Frames()) rates.push_back(f.rate);
    EXPECT_EQ(rates, (std::vector<int>{9600, 19200, 38400, 56000}));

    auto info = plugin->Info();
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(velt_test::Texts(info)[1],
              (std::pair<std::string, std::string>("Type", "CardReaderWriter")));
    EXPECT_EQ(velt_test::Texts(info)[2], (std::pair<std::string, std::string>("Tech", "LF DST")));
    EXPECT_EQ(velt_test::Texts(info)[3], (std::pair<std::string, std::string>("Maker", "RUMITAG")));
}

TEST_F(Transpo, ScanFindsTheReaderAndStoresItsRateOnce) {
    Start(19200, 3, 0);
    EXPECT_EQ(Status("Puerto"), "3");
    EXPECT_EQ(Host().IntValue(kDevice, "Baudaje"), 19200);
    EXPECT_EQ(Host().SetCalls(), 1);
    // Only the reader's port was opened: every other COM link points nowhere.
    auto frames = Model().Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rate, 9600);
    EXPECT_EQ(frames[1].rate, 19200);

    // The settings change reloads the device; the reloaded one finds the same rate and
    // writes nothing, so it is not reloaded again.
    UnloadPlugin();
    Model().ClearRecords();
    ASSERT_NE(StartDevice("transpo"), nullptr);
    ASSERT_TRUE(WaitStatus("Ready"));
    EXPECT_EQ(Host().SetCalls(), 1);
    ASSERT_FALSE(Model().Frames().empty());
    EXPECT_EQ(Model().Frames()[0].rate, 19200);
}

TEST_F(Transpo, AStoredRateOutsideTheWalkIsTriedOnce) {
    StartReader(Dialect::Transpo, 9600, 2);
    Host().PutInt(kDevice, "Puerto", 2);
    Host().PutInt(kDevice, "Baudaje", 4800);
    ASSERT_NE(StartDevice("transpo"), nullptr);
    // One try at 4800, then failure; the reconnect starts again at 9600.
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(15000)).has_value());
    auto frames = Model().Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rate, 4800);
    EXPECT_EQ(frames[1].rate, 9600);
    EXPECT_EQ(Status("Value"), "Ready");
}

TEST_F(Transpo, WriteAndReadTheTag) {
    Start(9600, 1, 1);
    const struct {
        velt_test::Params write;
        Block blocks[5];
        const char* card;
        const char* system;
        const char* version;
    } cases[] = {
        {{{"Tarjeta", "12345678"}},
         {{0, 0, 0, 0}, {0x78, 0x56, 0x34, 0x12}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
         "0000000012345678",
         "0000000000000000",
         "00"},
        {{{"Tarjeta", "1A2"}, {"Sistema", "42"}, {"Version", "7"}},
         {{0, 0, 0, 0}, {0x02, 0x01, 0, 0}, {0, 0, 0, 0}, {0x42, 0, 0, 0}, {0, 0, 0, 7}},
         "0000000000000102",
         "0000000000000042",
         "07"},
        {{{"Tarjeta", "12345678901234567890"}, {"Sistema", "9876543210987654"}},
         {{0x78, 0x56, 0x34, 0x12},
          {0x56, 0x34, 0x12, 0x90},
          {0x32, 0x54, 0x76, 0x98},
          {0x54, 0x76, 0x98, 0x10},
          {0, 0, 0, 0}},
         "1234567890123456",
         "9876543210987654",
         "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        velt_test::Response w = Call("WriteCard", c.write);
        ASSERT_TRUE(w.received);
        EXPECT_EQ(w.action, "WriteCard");
        EXPECT_EQ(w.code, 0);
        EXPECT_TRUE(w.params.empty());
        for (int b = 0; b < 5; ++b) EXPECT_EQ(Model().Block(b), c.blocks[b]) << "block " << b;
        velt_test::Response r = Call("ReadCard");
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(velt_test::Texts(r.params),
                  (std::vector<std::pair<std::string, std::string>>{
                      {"Tarjeta", c.card}, {"Sistema", c.system}, {"Version", c.version}}));
    }
    // A version of 0x100 and more is reported whole.
    Model().SetBlock(4, {0, 0, 0x01, 0x2A});
    EXPECT_EQ(Call("ReadCard").ByName()["Version"], "12A");
    // Anything else is not an action of the device.
    velt_test::Response other = Call("Format");
    EXPECT_EQ(other.code, 1005);
    EXPECT_EQ(other.action, "Format");
}

TEST_F(Transpo, BlockFormatUsesTwoBlocks) {
    Start(9600, 1, 1, true);
    Model().SetBlock(4, {9, 9, 9, 9});
    velt_test::Response w =
        Call("WriteCard", {{"Tarjeta", "87654321"}, {"Sistema", "12"}, {"Version", "55"}});
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(Model().Block(0), (Block{0x21, 0x43, 0x65, 0x87}));
    EXPECT_EQ(Model().Block(1), (Block{0x12, 0, 0, 0}));
    EXPECT_EQ(Model().Block(4), (Block{9, 9, 9, 9}));
    EXPECT_EQ(CountCommand(Model(), kWrite), 2);
    velt_test::Response r = Call("ReadCard");
    EXPECT_EQ(velt_test::Texts(r.params), (std::vector<std::pair<std::string, std::string>>{
                                              {"Tarjeta", "87654321"}, {"Sistema", "00000012"}}));
}

TEST_F(Transpo, AnsweredAtOnceThenTheNextRequest) {
    Start(9600, 1, 1);
    Switch("split-answer", true);  // every command takes a while
    velt_test::Response now = Call("ReadCard", {{"Sincro", "0"}}, 2000);
    ASSERT_TRUE(now.received);
    EXPECT_EQ(now.action, "ReadCard");
    EXPECT_EQ(now.code, 0);
    EXPECT_TRUE(now.params.empty());
    // Posted while the read runs on: carried out after it, answered as itself.
    velt_test::Response w = Call("WriteCard", {{"Tarjeta", "5"}});
    ASSERT_TRUE(w.received);
    EXPECT_EQ(w.action, "WriteCard");
    EXPECT_EQ(w.code, 0);
    EXPECT_TRUE(NoAnswer(300));
    auto frames = Model().Frames();
    size_t firstWrite = 0;
    while (firstWrite < frames.size() && frames[firstWrite].command != kWrite) ++firstWrite;
    EXPECT_EQ(CountCommand(Model(), kRead), 5);
    for (size_t i = firstWrite; i < frames.size(); ++i) EXPECT_NE(frames[i].command, kRead);
}

TEST_F(Transpo, CancelSendsNothingMore) {
    Start(9600, 1, 1);
    Switch("silent", true);
    size_t before = Model().FrameCount();
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitCommand(Model(), kRead, before, 5000));
    ASSERT_TRUE(velt_test::Invoke(device, ""));  // Abort
    ASSERT_TRUE(WaitStatus("Ready", 3000));
    // No further command, no answer, no event, no failure counted.
    EXPECT_FALSE(WaitCommand(Model(), kRead, before + 1, 2500));
    EXPECT_TRUE(NoAnswer(0));
    EXPECT_EQ(Host().EventCount(), 0u);
    Switch("silent", false);
    EXPECT_EQ(Call("ReadCard").code, 0);
}

TEST_F(Transpo, AReplacingRequestIsAnsweredAsItself) {
    Start(9600, 1, 1);
    Switch("silent", true);
    size_t before = Model().FrameCount();
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitCommand(Model(), kRead, before, 5000));
    Switch("silent", false);
    velt_test::Response w = Call("WriteCard", {{"Tarjeta", "9"}});
    ASSERT_TRUE(w.received);
    EXPECT_EQ(w.action, "WriteCard");
    EXPECT_EQ(w.code, 0);
    EXPECT_EQ(Model().Block(1), (Block{9, 0, 0, 0}));
    EXPECT_EQ(CountCommand(Model(), kRead), 1);  // the read was not taken again
    EXPECT_TRUE(NoAnswer(300));
}

TEST_F(Transpo, AStartedWriteRunsToItsEnd) {
    Start(9600, 1, 1);
    PutTag({1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1});
    Switch("split-answer", true);
    size_t before = Model().FrameCount();
    ASSERT_TRUE(velt_test::Invoke(
        device, "WriteCard",
        {{"Tarjeta", "1111111122222222"}, {"Sistema", "3333333344444444"}, {"Version", "55"}}));
    ASSERT_TRUE(WaitCommand(Model(), kWrite, before, 5000));
    ASSERT_TRUE(velt_test::Invoke(device, ""));  // Abort after the first block went out
    ASSERT_TRUE(
        velt_test::WaitUntil([&] { return CountCommand(Model(), kWrite) == 5; }, Ms(10000)));
    ASSERT_TRUE(WaitStatus("Ready", 5000));
    // The tag holds the new values whole, and the cancelled request is not answered.
    EXPECT_EQ(Model().Block(0), (Block{0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(Model().Block(3), (Block{0x44, 0x44, 0x44, 0x44}));
    EXPECT_EQ(Model().Block(4), (Block{0, 0, 0, 0x55}));
    EXPECT_TRUE(NoAnswer(500));
}

// Misbehaving readers: each answer the device takes is the tag's own.
TEST_F(Transpo, ReadsTheTagThroughFaultyAnswers) {
    Start(9600, 1, 1);
    PutTag({1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}, {0, 0, 0, 0x21});
    const std::map<std::string, std::string> expected = {
        {"Tarjeta", "0403020108070605"}, {"Sistema", "0C0B0A09100F0E0D"}, {"Version", "21"}};
    for (const char* fault :
         {"split-answer", "duplicate-answer", "short-answers", "swapped-check", "one-unanswered"}) {
        SCOPED_TRACE(fault);
        const bool lasting = std::string(fault) != "one-unanswered";
        size_t before = Model().FrameCount();
        if (lasting)
            Switch(fault, true);
        else
            Model().SkipNext();
        ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
        // Faults that fail commands are switched off after the device met them twice.
        if (std::string(fault) == "short-answers" || std::string(fault) == "swapped-check") {
            ASSERT_TRUE(Model().WaitForFrame(before + 1, Ms(10000)));
            Switch(fault, false);
        }
        velt_test::Response r;
        ASSERT_TRUE(Collect(r, 30000));
        EXPECT_EQ(r.code, 0);
        if (Model().Frames().size() == before + 5) {
            EXPECT_EQ(r.ByName(), expected);
        } else {
            // A value whose commands failed is left out; what is there is the tag's.
            EXPECT_EQ(r.ByName()["Version"], "21");
            for (const auto& v : r.ByName()) EXPECT_EQ(expected.at(v.first), v.second) << v.first;
        }
        if (lasting) Switch(fault, false);
    }
    EXPECT_EQ(Host().EventCount(), 0u);
}

TEST_F(Transpo, NoTagEndsWithCardOff) {
    Start(9600, 1, 1, true);
    Switch("no-tag", true);
    velt_test::Response r = Call("ReadCard", {}, 30000);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, 1006);
    ASSERT_TRUE(Host().WaitForEvent("CARDOFF", Ms(2000)).has_value());
    EXPECT_EQ(EventCount("DISCONNECTED"), 0u);
    EXPECT_EQ(Status("Value"), "Ready");
    // Six attempts, the first read of each sent three times.
    EXPECT_EQ(CountCommand(Model(), kRead), 6 * 3 * 2);
}

TEST_F(Transpo, APulledAdapterAndItsReturn) {
    Start(9600, 2, 2);
    Model().SetBlock(1, {7, 0, 0, 0});
    Bench().Sim().Unplug();
    velt_test::Response r = Call("ReadCard", {}, 15000);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, 1006);
    ASSERT_TRUE(Host().WaitForEvent("DISCONNECTED", Ms(2000)).has_value());
    ASSERT_TRUE(WaitStatus("Error", 2000));
    EXPECT_EQ(Status("Error"), "Access timeout");
    EXPECT_FALSE(device->Ready());
    // Posted while the reader is away: it runs once the reader is back.
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(Bench().Sim().Replug());
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    velt_test::Response again;
    ASSERT_TRUE(Collect(again, 15000));
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.ByName()["Tarjeta"], "0000000000000007");
    EXPECT_EQ(Status("Puerto"), "2");
}

TEST_F(Transpo, FinishEndsAScan) {
    StartReader(Dialect::Transpo, 57600, 5);  // a rate no scan tries: every query goes unanswered
    ASSERT_NE(StartDevice("transpo"), nullptr);
    ASSERT_TRUE(Model().WaitForFrame(0, Ms(10000)));
    auto start = Clock::now();
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_LT(Clock::now() - start, Ms(1500));
    EXPECT_FALSE(Host().Has(kDevice, "Baudaje"));
}

}  // namespace
