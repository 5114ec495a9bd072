// Nordtag through the real server: veltdriver runs on a registry of its own, the tag readers
// are simulated behind COM links of a ports folder, and a client talks to it over TCP on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "ascii_server_fixture.h"
#include "platform/serial/serial_port.h"
#include "tag_lines.h"

namespace {

using ascii_reader::TagEmitter;
using velt_e2e::OkReply;
using velt_e2e::PluginPath;
using Ms = std::chrono::milliseconds;

class NordtagE2E : public ascii_test::AsciiServerTest {
  protected:
    void SetUp() override {
        emitter = bench.AddTagEmitter(5);
        ASSERT_NE(emitter, nullptr);
        // The device finder walks an empty device tree: it finds nothing.
        const std::string tree = server.Dir() + "/devices";
        ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
        server.SetEnv("VELT_SYSFS_ROOT", tree);
        server.AddDevice("Nordtag1", PluginPath("nordtag"), {{"ID", 100}, {"Puerto", 5}});
        server.AddDevice("Nordtag2", PluginPath("nordtag"), {{"ID", 101}});
        StartServer();
    }

    // The device names that Disco lists.
    std::map<std::string, std::string> Listed() { return velt_e2e::DeviceIds(Ask("<Disco/>")); }
    // Waits until the device is listed (or not).
    bool WaitListed(const std::string& name, bool listed) {
        return ascii_test::Eventually([&] { return Listed().count(name) == (listed ? 1u : 0u); },
                                      Ms(10000));
    }
    // Waits for the port's line to be set by the device: it opened the port.
    static bool WaitOpened(TagEmitter& reader) {
        return ascii_test::Eventually([&] { return reader.Line().rate == 9600; }, Ms(10000));
    }

    TagEmitter* emitter = nullptr;
};

TEST_F(NordtagE2E, TagsErrorsAndTheReadyRule) {
    // Listed once its port is open; the device without a port never.
    ASSERT_TRUE(WaitListed("Nordtag1", true));
    const std::string disco = Ask("<Disco/>");
    EXPECT_EQ(velt_e2e::DeviceIds(disco).count("Nordtag2"), 0u) << disco;
    EXPECT_NE(disco.find("Type='CardReader' Tech='MIFARE|ICODE|UNIQUE' Maker='IDESCO' "
                         "Operation='Event' Name='Nordtag1' DeviceId='100'"),
              std::string::npos)
        << disco;

    EXPECT_EQ(Ask("<Request DeviceId='100'/>"), OkReply(100));
    EXPECT_EQ(Ask("<Register DeviceId='100' Events=''/>"), OkReply(100));
    EXPECT_EQ(Ask("<Status DeviceId='100'/>"),
              "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Status Value='Ready' "
              "LastError='0'/></GenericResponse>");
    const std::string refused = Ask("<Invoke DeviceId='100' Action='ReadCard'/>");
    EXPECT_EQ(velt_e2e::ErrorCodeOf(refused), 1005) << refused;
    EXPECT_NE(refused.find("Action='ReadCard'"), std::string::npos) << refused;

    ASSERT_TRUE(emitter->Emit(ascii_reader::StxLine(0x12AB)));
    EXPECT_EQ(client.Receive(kReplyMs).value_or(""),
              "<Event DeviceId='100' Event='Tag' Value='0000000000004779'/>");

    // The adapter pulled: "Error" with the system's text, and the device leaves the list.
    emitter->Unplug();
    EXPECT_EQ(client.Receive(kReplyMs).value_or(""), "<Event DeviceId='100' Event='Error' Value='" +
                                                         SerialPort::SystemErrorText(EIO) + "'/>");
    EXPECT_EQ(Listed().count("Nordtag1"), 0u);
    // Back again.
    ASSERT_TRUE(emitter->Replug());
    EXPECT_EQ(client.Receive(kReplyMs).value_or(""), "<Event DeviceId='100' Event='CONNECTED'/>");
    ASSERT_TRUE(emitter->Emit(ascii_reader::BLine(0x12AB)));
    EXPECT_EQ(client.Receive(kReplyMs).value_or(""),
              "<Event DeviceId='100' Event='Tag' Value='0000000000000018'/>");
    EXPECT_EQ(Listed().count("Nordtag1"), 1u);
}

TEST_F(NordtagE2E, ANewPortAfterASettingsChange) {
    ASSERT_TRUE(WaitOpened(*emitter));
    SerialPort probe;
    EXPECT_FALSE(probe.Open(bench.Link(5)));  // the device holds it
    TagEmitter* moved = bench.AddTagEmitter(6);
    ASSERT_NE(moved, nullptr);
    server.SetDevice("Nordtag1", "Puerto", 6);
    ASSERT_TRUE(WaitOpened(*moved));
    EXPECT_TRUE(ascii_test::Eventually([&] { return probe.Open(bench.Link(5)); }, Ms(30000)))
        << SerialPort::SystemErrorText(probe.LastError());
    probe.Close();

    ASSERT_TRUE(WaitListed("Nordtag1", true));
    EXPECT_EQ(velt_e2e::RequestWhenReady(client, 100), OkReply(100));
    EXPECT_EQ(Ask("<Register DeviceId='100' Events='Tag'/>"), OkReply(100));
    // Lines on the old port raise nothing.
    ASSERT_TRUE(emitter->Emit(ascii_reader::StxLine(1)));
    ASSERT_TRUE(moved->Emit(ascii_reader::StxLine(2)));
    EXPECT_EQ(client.Receive(kReplyMs).value_or(""),
              "<Event DeviceId='100' Event='Tag' Value='0000000000000002'/>");
    EXPECT_TRUE(client.Silent(500));
}

}  // namespace
