// Proxima through the real server: veltdriver runs on a registry of its own, the card
// readers are simulated behind COM links of a ports folder, and a client talks to it over
// TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ascii_server_fixture.h"
#include "platform/serial/serial_port.h"

namespace {

using ascii_reader::CardReaderSim;
using ascii_reader::Fault;
using velt_e2e::OkReply;
using velt_e2e::PluginPath;
using Ms = std::chrono::milliseconds;

class ProximaE2E : public ascii_test::AsciiServerTest {
  protected:
    void SetUp() override {
        reader = bench.AddCardReader(2);
        ASSERT_NE(reader, nullptr);
        server.AddDevice("Proxima1", PluginPath("proxima"), {{"ID", 100}, {"Puerto", 2}});
        // Nothing behind COM3 yet.
        server.AddDevice("Proxima2", PluginPath("proxima"), {{"ID", 101}, {"Puerto", 3}});
        StartServer();
    }

    // Messages until every text was seen as a whole message (in any order).
    bool ReceiveAll(std::vector<std::string> texts) {
        const auto until = std::chrono::steady_clock::now() + Ms(kReplyMs);
        while (!texts.empty() && std::chrono::steady_clock::now() < until) {
            auto message = client.Receive(1000);
            if (!message) continue;
            for (size_t i = 0; i < texts.size(); ++i) {
                if (*message == texts[i]) {
                    texts.erase(texts.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        return texts.empty();
    }
    static std::string Invoke(int id, const std::string& action, const std::string& more = "") {
        return "<Invoke DeviceId='" + std::to_string(id) + "' Action='" + action + "'" + more +
               "/>";
    }
    static std::string Answer(int id, const std::string& action, const std::string& more = "") {
        return "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" +
               std::to_string(id) + "' Action='" + action + "' " + more + "/></GenericResponse>";
    }
    static std::string StatusReply(int id, const char* value) {
        return "<GenericResponse  DeviceId='" + std::to_string(id) +
               "' Valid='true' ErrorCode='0'><Status Value='" + value +
               "' LastError='0'/></GenericResponse>";
    }

    CardReaderSim* reader = nullptr;
};

TEST_F(ProximaE2E, CardsEventsAndRequestsThatWaitForThePort) {
    // Both devices are listed, the one whose port is closed included.
    const std::string disco = Ask("<Disco/>");
    EXPECT_EQ(velt_e2e::DeviceIds(disco).size(), 2u) << disco;
    EXPECT_NE(disco.find("Type='CardReaderWriter' Tech='UNIQUE' Maker='GPW100' Name='Proxima1' "
                         "DeviceId='100'"),
              std::string::npos)
        << disco;

    EXPECT_EQ(Ask("<Request DeviceId='100'/>"), OkReply(100));
    EXPECT_EQ(Ask("<Register DeviceId='100' Events=''/>"), OkReply(100));
    EXPECT_EQ(Ask("<Status DeviceId='100'/>"), StatusReply(100, "Ready"));
    EXPECT_EQ(Ask(Invoke(100, "WriteCard", " Tarjeta='305419896'")), Answer(100, "WriteCard"));
    EXPECT_EQ(reader->Model().Card(), 305419896u);
    EXPECT_EQ(Ask(Invoke(100, "ReadCard")), Answer(100, "ReadCard", "Tarjeta='305419896' "));
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(Invoke(100, "Format"))), 1005);

    // The second device takes a request while its port is closed; it is carried out once a
    // reader is there.
    EXPECT_EQ(Ask("<Request DeviceId='101'/>"), OkReply(101));
    EXPECT_EQ(Ask("<Register DeviceId='101' Events=''/>"), OkReply(101));
    ASSERT_TRUE(client.Send(Invoke(101, "WriteCard", " Tarjeta='42'")));
    EXPECT_TRUE(client.Silent(300));
    EXPECT_EQ(Ask("<Status DeviceId='101'/>"), StatusReply(101, "Busy"));
    CardReaderSim* second = bench.AddCardReader(3);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(
        ReceiveAll({"<Event DeviceId='101' Event='CONNECTED'/>", Answer(101, "WriteCard")}));
    EXPECT_EQ(second->Model().Card(), 42u);
}

TEST_F(ProximaE2E, AbortLeavesTheRequestUnanswered) {
    EXPECT_EQ(Ask("<Request DeviceId='100'/>"), OkReply(100));
    reader->Model().SetFault(Fault::Silent);
    ASSERT_TRUE(client.Send(Invoke(100, "ReadCard")));
    ASSERT_TRUE(reader->Model().WaitForCommands(1, Ms(10000)));
    EXPECT_EQ(Ask("<Abort DeviceId='100'/>"), OkReply(100));
    EXPECT_TRUE(client.Silent(2500));  // longer than the rest of a read pass
    EXPECT_EQ(reader->Model().CommandCount(), 1u);
    reader->Model().SetFault(Fault::None);
    reader->Model().SetCard(7);
    EXPECT_EQ(Ask(Invoke(100, "ReadCard")), Answer(100, "ReadCard", "Tarjeta='7' "));
}

TEST_F(ProximaE2E, ANewPortAfterASettingsChange) {
    EXPECT_EQ(Ask("<Request DeviceId='100'/>"), OkReply(100));
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(Invoke(100, "ReadCard"))), 0);
    SerialPort probe;
    EXPECT_FALSE(probe.Open(bench.Link(2)));  // the device holds it
    EXPECT_EQ(Ask("<Release DeviceId='100'/>"), OkReply(100));

    CardReaderSim* moved = bench.AddCardReader(4);
    ASSERT_NE(moved, nullptr);
    moved->Model().SetCard(0xFFFFFFFFFFull);
    server.SetDevice("Proxima1", "Puerto", 4);
    // The reloaded device opens its new port; the old one is free.
    ASSERT_TRUE(ascii_test::Eventually([&] { return moved->Line().rate == 9600; }, Ms(30000)));
    EXPECT_TRUE(ascii_test::Eventually([&] { return probe.Open(bench.Link(2)); }, Ms(30000)))
        << SerialPort::SystemErrorText(probe.LastError());
    probe.Close();
    // The reloaded device is listed again once its start is over (until then: 1000).
    std::string reply;
    EXPECT_TRUE(ascii_test::Eventually(
        [&] {
            reply = velt_e2e::RequestWhenReady(client, 100);
            return velt_e2e::ErrorCodeOf(reply) != 1000;
        },
        Ms(30000)));
    EXPECT_EQ(reply, OkReply(100));
    EXPECT_EQ(Ask(Invoke(100, "ReadCard")), Answer(100, "ReadCard", "Tarjeta='1099511627775' "));
    EXPECT_EQ(reader->Model().CommandCount(), 1u);
}

}  // namespace
