// The Lowband plug-in through dlopen on a RecordingHost, its reader simulated on a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "reader_device_fixture.h"

namespace {

using frame_reader::Dialect;
using reader_test::CountCommand;
using reader_test::Ms;
using reader_test::WaitCommand;
using Clock = std::chrono::steady_clock;

// Runs the plug-in as a host would, with a simulated reader behind it, and checks both sides: the
// answers, events, status values and stored settings the host sees, and the frames the reader
// received. Before an action a test notes Model().FrameCount() and searches the recorded frames
// from that index on, so traffic from start-up or an earlier case does not count. Call waits for
// the answer; Invoke returns with the action still running, which leaves room to change the
// reader's behaviour or cancel in between.
constexpr int kApplicationList = 0x40;
constexpr int kReadStart = 0x41;
constexpr int kReadTag = 0x61;
constexpr int kWriteTag = 0x62;
constexpr int kOutput = 0x43;

class Lowband : public reader_test::ReaderDeviceTest {
  protected:
    // A port of 0 leaves "Puerto" unset, so the plug-in has to find the reader itself; com is
    // where the simulated reader sits. A failed ASSERT ends only this helper, not the test that
    // called it.
    void Start(int rate, int com, int port) {
        StartReader(Dialect::Lowband, rate, com);
        if (port) Host().PutInt(kDevice, "Puerto", port);
        ASSERT_NE(StartDevice("lowband"), nullptr);
        ASSERT_TRUE(WaitStatus("Ready", 15000)) << Status("Error");
    }
    // The last output command before the first frame with this command from `from` on.
    std::pair<int, int> OutputBefore(int command, size_t from) {
        // Stays (0, 0) when no two-byte output command came first. No test expects that pair, so a
        // missing command shows up as a mismatch.
        std::pair<int, int> last(0, 0);
        auto frames = Model().Frames();
        for (size_t i = from; i < frames.size() && frames[i].command != command; ++i)
            if (frames[i].command == kOutput && frames[i].data.size() == 2)
                last = {frames[i].data[0], frames[i].data[1]};
        return last;
    }
    // Output commands of the frames from `from` on, as (output, 1 on / 2 off).
    std::vector<std::pair<int, int>> Outputs(size_t from) {
        std::vector<std::pair<int, int>> out;
        auto frames = Model().Frames();
        for (size_t i = from; i < frames.size(); ++i)
            if (frames[i].command == kOutput && frames[i].data.size() == 2)
                out.emplace_back(frames[i].data[0], frames[i].data[1]);
        return out;
    }
};

TEST_F(Lowband, AScanSetsUpTheApplicationsAndStoresTheRate) {
    Start(38400, 4, 0);
    EXPECT_EQ(Status("Puerto"), "4");
    EXPECT_EQ(Status("VersionROM"), "Base App: V2.5, LF: V1.0");
    EXPECT_EQ(Model().SetUps(), (std::vector<int>{2, 3, 4, 5, 7}));
    EXPECT_EQ(Host().IntValue(kDevice, "Baudaje"), 38400);
    EXPECT_EQ(Host().SetCalls(), 1);
    EXPECT_EQ(Model().Outside().substr(0, 16), "010A000301430600");
    // Idle: output 2 off on every pass.
    size_t before = Model().FrameCount();
    // Three output commands without any action invoked show that they come from repeated idle
    // passes, not from a single one at start-up.
    ASSERT_TRUE(velt_test::WaitUntil([&] { return Outputs(before).size() >= 3; }, Ms(5000)));
    for (auto o : Outputs(before)) EXPECT_EQ(o, std::make_pair(2, 2));

    auto info = velt_test::Texts(plugin->Info());
    // Guards the indexing of entries 1 to 3 below.
    ASSERT_GE(info.size(), 4u);
    EXPECT_EQ(info[1].second, "CardReaderWriter");
    EXPECT_EQ(info[2].second, "ICODE");
    EXPECT_EQ(info[3].second, "Lowband");
}

TEST_F(Lowband, AConfiguredPortStoresAChangedRateOnly) {
    Start(57600, 9, 9);
    EXPECT_TRUE(Model().SetUps().empty());  // no set-up on a configured port
    EXPECT_EQ(Host().IntValue(kDevice, "Baudaje"), 57600);
    EXPECT_EQ(Host().SetCalls(), 1);
    UnloadPlugin();
    // The host outlives the plug-in, so the rate stored by the first run is still there. The count
    // staying at 1 shows that finding the same rate again writes nothing.
    ASSERT_NE(StartDevice("lowband"), nullptr);
    ASSERT_TRUE(WaitStatus("Ready"));
    EXPECT_EQ(Host().SetCalls(), 1);
}

TEST_F(Lowband, ReadAndWriteTagNumbers) {
    Start(9600, 1, 1);
    // The top 12 bits are printed as three characters and the low 52 bits as fifteen: 0x001 gives
    // "001" and 0x0000000000001 gives "000000000000001".
    Model().SetTag(0x0010000000000001ull);  // bytes 01 00 00 00 00 00 10 00
    size_t before = Model().FrameCount();
    velt_test::Response r = Call("ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(
        velt_test::Texts(r.params),
        (std::vector<std::pair<std::string, std::string>>{{"Tarjeta", "001000000000000001"}}));
    EXPECT_EQ(OutputBefore(kReadStart, before), std::make_pair(2, 1));  // output 2 on to read

    // A short text counts as a whole number: "123" ends up in the low group, whereas
    // ParseCardNumber alone would take its first three characters as the top group. A long one
    // counts up to its 18th character: 123 and 456789012345678, with the final "90" dropped.
    const struct {
        const char* text;
        uint64_t number;
        const char* readBack;
    } cases[] = {
        {"-01000000000000001", 0xFFF0000000000001ull, "-01000000000000001"},
        {"123", 123, "000000000000000123"},
        {"12345678901234567890", (uint64_t{123} << 52) | 456789012345678ull, "123456789012345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        before = Model().FrameCount();
        velt_test::Response w = Call("WriteCard", {{"Tarjeta", c.text}});
        EXPECT_EQ(w.action, "WriteCard");
        EXPECT_EQ(w.code, 0);
        EXPECT_EQ(Model().Tag(), c.number);
        // Output 3 goes on first, then output 2, right before the write.
        auto outputs = Outputs(before);
        auto on3 = std::find(outputs.begin(), outputs.end(), std::make_pair(3, 1));
        ASSERT_NE(on3, outputs.end());
        EXPECT_EQ(OutputBefore(kWriteTag, before), std::make_pair(2, 1));
        EXPECT_EQ(Call("ReadCard").ByName()["Tarjeta"], c.readBack);
    }
    // An action the plug-in does not know is answered with 1005.
    EXPECT_EQ(Call("Erase").code, 1005);
}

TEST_F(Lowband, FaultyAnswersAreNeverTaken) {
    Start(9600, 1, 1);
    // 77 differs from the 88 written below, so the tag can only hold 88 if the write took place.
    // The read case then expects that 88, so the write case has to run first.
    Model().SetTag(77);
    // A write whose echo differs is tried again; a tag answering with a status byte only
    // is no number.
    for (const char* fault : {"wrong-echo", "no-tag"}) {
        SCOPED_TRACE(fault);
        const bool write = std::string(fault) == "wrong-echo";
        const int command = write ? kWriteTag : kReadTag;
        size_t before = Model().FrameCount();
        Switch(fault, true);
        // Invoke rather than Call: the action cannot finish while the fault is on, so its answer
        // is collected after the fault is switched off.
        ASSERT_TRUE(
            velt_test::Invoke(device, write ? "WriteCard" : "ReadCard", {{"Tarjeta", "88"}}));
        ASSERT_TRUE(WaitCommand(Model(), command, before, 10000));
        // Counted after the first attempt was seen, so the next wait is met only by a further one.
        const size_t seen = Model().FrameCount();
        ASSERT_TRUE(WaitCommand(Model(), command, seen, 10000));  // a second attempt
        Switch(fault, false);
        velt_test::Response r;
        ASSERT_TRUE(Collect(r, 15000));
        EXPECT_EQ(r.code, 0);
        if (write) {
            EXPECT_EQ(Model().Tag(), 88u);
        } else {
            EXPECT_EQ(r.ByName()["Tarjeta"], "000000000000000088");
        }
    }
    EXPECT_EQ(Host().EventCount(), 0u);
}

TEST_F(Lowband, CancelSendsNoFurtherTagCommand) {
    Start(9600, 1, 1);
    Switch("silent", true);
    size_t before = Model().FrameCount();
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitCommand(Model(), kReadStart, before, 10000));
    // An empty action name cancels the running one.
    ASSERT_TRUE(velt_test::Invoke(device, ""));
    ASSERT_TRUE(WaitStatus("Ready", 3000));
    // Passes only after the full 2500 ms without a tag command, time enough for a late one to show
    // up.
    EXPECT_FALSE(WaitCommand(Model(), kReadTag, before, 2500));
    EXPECT_EQ(CountCommand(Model(), kReadStart), 1);
    EXPECT_TRUE(NoAnswer(0));
    EXPECT_EQ(Host().EventCount(), 0u);
}

TEST_F(Lowband, APulledAdapterAndItsReturn) {
    Start(9600, 3, 3);
    Bench().Sim().Unplug();
    velt_test::Response r = Call("WriteCard", {{"Tarjeta", "5"}}, 15000);
    EXPECT_EQ(r.code, 1006);
    ASSERT_TRUE(Host().WaitForEvent("DISCONNECTED", Ms(2000)).has_value());
    ASSERT_TRUE(WaitStatus("Error", 2000));
    EXPECT_EQ(Status("Error"), "Access timeout");
    ASSERT_TRUE(Bench().Sim().Replug());
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    ASSERT_TRUE(WaitStatus("Ready", 2000));
    // The same write that failed with 1006 now succeeds on the same device object, without a
    // restart of the plug-in.
    EXPECT_EQ(Call("WriteCard", {{"Tarjeta", "5"}}).code, 0);
    EXPECT_EQ(Model().Tag(), 5u);
    EXPECT_EQ(EventCount("CARDOFF"), 0u);
}

TEST_F(Lowband, AnApplicationListWithoutEntriesIsNoReader) {
    // Start is not used here, as it waits for "Ready", which does not come while the application
    // list is empty.
    StartReader(Dialect::Lowband, 9600, 1);
    Model().SetApplications({});
    Host().PutInt(kDevice, "Puerto", 1);
    ASSERT_NE(StartDevice("lowband"), nullptr);
    ASSERT_TRUE(WaitCommand(Model(), kApplicationList, 0, 10000));
    EXPECT_EQ(Status("Value"), "Error");
    // One entry is enough for the running plug-in to connect by itself: application 17 with
    // version 1 and 2 reads "Bootloader: V1.2".
    Model().SetApplications({{17, 1, 2}});
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(30000)).has_value());
    EXPECT_EQ(Status("VersionROM"), "Bootloader: V1.2");
}

}  // namespace
