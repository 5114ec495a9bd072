// The Nordtag plug-in through dlopen on a RecordingHost, its tag readers simulated on ptys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "ascii_device_fixture.h"
#include "platform/serial/serial_port.h"
#include "tag_cases.h"
#include "tag_lines.h"

namespace {

using ascii_reader::TagEmitter;
using nordtag_test::TagCases;
using reader_test::Ms;
using Clock = std::chrono::steady_clock;

class Nordtag : public ascii_test::AsciiDeviceTest {
  protected:
    TagEmitter* AddEmitter(int com) {
        TagEmitter* emitter = ascii->AddTagEmitter(com);
        EXPECT_NE(emitter, nullptr);
        return emitter;
    }
    // The device with the settings put in the host, its port open.
    void StartConnected() {
        ASSERT_NE(StartDevice("nordtag"), nullptr);
        ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    }
    // The values of the "Tag" events from the index `from` of the recorded events on.
    std::vector<std::string> Tags(size_t from = 0) const {
        std::vector<std::string> tags;
        auto events = host->Events();
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].name == "Tag") tags.push_back(events[i].value.value_or("<none>"));
        return tags;
    }
    // Waits until n "Tag" events came from `from` on.
    bool WaitTags(size_t n, size_t from = 0, int timeoutMs = 5000) {
        return velt_test::WaitUntil([&] { return Tags(from).size() >= n; }, Ms(timeoutMs));
    }
};

TEST_F(Nordtag, LinesRaiseTags) {
    TagEmitter* emitter = AddEmitter(4);
    Host().PutInt(kDevice, "Puerto", 4);
    StartConnected();
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(emitter->Line().rate, 9600);
    EXPECT_TRUE(emitter->Line().eightN1);
    auto info = velt_test::Texts(plugin->Info());
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[1].second, "CardReader");
    EXPECT_EQ(info[2].second, "MIFARE|ICODE|UNIQUE");
    EXPECT_EQ(info[3].second, "IDESCO");
    EXPECT_EQ(info[4], std::make_pair(std::string("Operation"), std::string("Event")));

    // Every line at once.
    std::string all;
    std::vector<std::string> expected;
    for (const auto& c : TagCases()) {
        all += c.bytes;
        expected.insert(expected.end(), c.tags.begin(), c.tags.end());
    }
    ASSERT_TRUE(emitter->Emit(all));
    ASSERT_TRUE(WaitTags(expected.size()));
    EXPECT_EQ(Tags(), expected);

    // Each case in two pieces with a pause between, cut inside its first line: the tags come
    // with the second piece.
    for (const auto& c : TagCases()) {
        SCOPED_TRACE(c.what);
        const size_t from = Host().EventCount();
        const size_t cut = 8;
        ASSERT_TRUE(emitter->Emit(c.bytes.substr(0, cut)));
        EXPECT_FALSE(Host().WaitForEvent("Tag", Ms(300), from).has_value());
        ASSERT_TRUE(emitter->Emit(c.bytes.substr(cut)));
        if (!c.tags.empty()) {
            ASSERT_TRUE(WaitTags(c.tags.size(), from));
        }
        // A line that raises nothing is followed by one that does, so nothing is still due.
        ASSERT_TRUE(emitter->Emit(ascii_reader::StxLine(9)));
        ASSERT_TRUE(WaitTags(c.tags.size() + 1, from));
        std::vector<std::string> tags = c.tags;
        tags.push_back(ascii_reader::StxValue(9));
        EXPECT_EQ(Tags(from), tags);
    }
    for (const auto& e : Host().Events()) {
        EXPECT_EQ(e.deviceId, kDeviceId);
        EXPECT_FALSE(e.body.has_value());
    }
    EXPECT_EQ(EventCount("CONNECTED"), 1u);
}

TEST_F(Nordtag, RequestsAreAnswered1005) {
    // COM6 leads nowhere yet: the port stays closed and the device is not ready.
    Host().PutInt(kDevice, "Puerto", 6);
    ASSERT_NE(StartDevice("nordtag"), nullptr);
    EXPECT_FALSE(device->Ready());
    EXPECT_EQ(Status("Value"), "Ready");
    EXPECT_EQ(Status("LastError"), "0");
    for (int open = 0; open < 2; ++open) {
        SCOPED_TRACE(open ? "port open" : "port closed");
        if (open) {
            AddEmitter(6);
            ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
            EXPECT_TRUE(device->Ready());
        }
        for (const char* action : {"ReadCard", "WriteCard", "Tag"}) {
            const auto start = Clock::now();
            velt_test::Response r = Call(action, {{"Tarjeta", "1"}}, 3000);
            EXPECT_EQ(r.action, action);
            EXPECT_EQ(r.code, 1005);
            EXPECT_TRUE(r.params.empty());
            EXPECT_LT(Clock::now() - start, Ms(1000));
        }
    }
}

TEST_F(Nordtag, ThePortOfTheDeviceFinder) {
    TagEmitter* found = AddEmitter(7);
    TagEmitter* configured = AddEmitter(8);
    // Nothing configured and nothing found: no port is opened.
    ASSERT_NE(StartDevice("nordtag"), nullptr);
    EXPECT_FALSE(Host().WaitForEvent("CONNECTED", Ms(500)).has_value());
    EXPECT_FALSE(device->Ready());
    // The finder is asked at every attempt.
    Host().PutComPort("USB Serial Port", 7);
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    ASSERT_TRUE(found->Emit(ascii_reader::BLine(0x4455)));
    ASSERT_TRUE(WaitTags(1));
    EXPECT_EQ(Tags(), std::vector<std::string>{ascii_reader::BValue(0x4455)});

    // "Puerto" 0 asks the finder as well; any other "Puerto" wins over it.
    for (int puerto : {0, 8}) {
        SCOPED_TRACE(puerto);
        UnloadPlugin();
        Host().ClearEvents();
        Host().PutInt(kDevice, "Puerto", puerto);
        StartConnected();
        TagEmitter* used = puerto ? configured : found;
        TagEmitter* unused = puerto ? found : configured;
        ASSERT_TRUE(unused->Emit(ascii_reader::StxLine(1)));
        ASSERT_TRUE(used->Emit(ascii_reader::StxLine(2)));
        ASSERT_TRUE(WaitTags(1));
        EXPECT_EQ(Tags(), std::vector<std::string>{ascii_reader::StxValue(2)});
    }
}

TEST_F(Nordtag, APulledAdapterAndItsReturn) {
    TagEmitter* emitter = AddEmitter(3);
    Host().PutInt(kDevice, "Puerto", 3);
    StartConnected();
    const std::string slave = emitter->SlavePath();
    auto held = ascii_test::OpenTerminals();
    ASSERT_NE(std::count(held.begin(), held.end(), slave), 0);

    emitter->Unplug();
    auto error = Host().WaitForEvent("Error", Ms(5000));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->value, SerialPort::SystemErrorText(EIO));
    EXPECT_FALSE(error->value->empty());
    EXPECT_FALSE(device->Ready());
    held = ascii_test::OpenTerminals();
    EXPECT_EQ(std::count(held.begin(), held.end(), slave), 0) << "the port is still held";
    EXPECT_EQ(EventCount("DISCONNECTED"), 0u);

    const size_t from = Host().EventCount();
    ASSERT_TRUE(emitter->Replug());
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(5000), from).has_value());
    EXPECT_TRUE(device->Ready());
    ASSERT_TRUE(emitter->Emit(ascii_reader::StxLine(0x77)));
    ASSERT_TRUE(WaitTags(1, from));
    EXPECT_EQ(Tags(from), std::vector<std::string>{ascii_reader::StxValue(0x77)});
    EXPECT_EQ(EventCount("Error"), 1u);
}

TEST_F(Nordtag, TheStopReleasesThePort) {
    AddEmitter(5);
    Host().PutInt(kDevice, "Puerto", 5);
    StartConnected();
    SerialPort probe;
    EXPECT_FALSE(probe.Open(ascii->Link(5)));
    EXPECT_EQ(probe.LastError(), EBUSY);
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_FALSE(device->Ready());
    EXPECT_TRUE(probe.Open(ascii->Link(5))) << SerialPort::SystemErrorText(probe.LastError());
}

}  // namespace
