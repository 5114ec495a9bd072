// Transpo and Lowband through the real server: veltdriver runs on a registry of its own,
// its two readers are simulated behind COM links of a ports folder, and a client talks to
// it over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "reader_bench.h"
#include "server_fixture.h"

namespace {

using frame_reader::Dialect;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;
using Clock = std::chrono::steady_clock;

// Milliseconds. Bounds the wait for a single reply, and in ReceiveAll the wait for the whole set
// of texts.
const int kReplyMs = 20000;

// Each test gets its own bench, server and client. SetUp returns only when both devices are
// listed, so a test can use their ids at once.
class ReadersE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        // Rate and port number must agree with Baudaje and Puerto given to AddDevice below: 19200
        // and 2 here, 9600 and 3 for the second reader.
        bench = std::make_unique<reader_test::ReaderBench>(Dialect::Transpo, 19200, 2);
        ASSERT_TRUE(bench->Started());
        lowband = bench->Add(Dialect::Lowband, 9600, 3);
        ASSERT_NE(lowband, nullptr);
        server.SetEnv("VELT_PORTS", bench->Ports());
        server.SetEnv("VELT_TIME_SCALE", "0.05");
        server.AddDevice("Transpo1", PluginPath("transpo"), {{"Puerto", 2}, {"Baudaje", 19200}});
        server.AddDevice("Lowband1", PluginPath("lowband"), {{"Puerto", 3}, {"Baudaje", 9600}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        // Disco lists a device once its reader answered.
        std::string disco;
        auto until = Clock::now() + std::chrono::seconds(20);
        // Asks at least once, so disco holds a reply for the failure text. The deadline is checked
        // only between requests, so a slow last reply can overrun it.
        do {
            disco = client.Ask("<Disco/>", kReplyMs).value_or("");
            ids = velt_e2e::DeviceIds(disco);
        } while (ids.size() < 2 && Clock::now() < until);
        // Checked before the lookups because operator[] would insert an empty id for an absent
        // name, and std::stoi throws on that in the tests.
        ASSERT_EQ(ids.size(), 2u) << disco;
        transpoId = ids["Transpo1"];
        lowbandId = ids["Lowband1"];
    }

    // A missing reply becomes a text no expectation matches, so the comparison fails and shows it.
    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }
    // Messages until every text was seen in one of them (in any order).
    bool ReceiveAll(std::vector<std::string> texts, std::vector<std::string>* got = nullptr) {
        auto until = Clock::now() + std::chrono::milliseconds(kReplyMs);
        while (!texts.empty() && Clock::now() < until) {
            // Short waits let the loop look at the deadline again; it can be overrun by about a
            // second.
            auto message = client.Receive(1000);
            if (!message) continue;
            if (got) got->push_back(*message);
            for (size_t i = 0; i < texts.size(); ++i) {
                if (message->find(texts[i]) != std::string::npos) {
                    texts.erase(texts.begin() + static_cast<long>(i));
                    // A message settles one text at most, so two texts need two messages even if
                    // one message holds both. Leaving here also keeps the index valid after the
                    // erase.
                    break;
                }
            }
        }
        return texts.empty();
    }
    // Attributes are pasted in as they are and must start with a space: " Version='7'" gives
    // Action='WriteCard' Version='7'/>.
    std::string Invoke(const std::string& id, const std::string& action,
                       const std::string& attributes = "") {
        return "<Invoke DeviceId='" + id + "' Action='" + action + "'" + attributes + "/>";
    }
    std::string Ok(const std::string& id) {
        return "<GenericResponse  DeviceId='" + id + "' Valid='true' ErrorCode='0' />";
    }

    // Declared before server and client, so it is destroyed after them and the simulated readers
    // outlast both.
    std::unique_ptr<reader_test::ReaderBench> bench;
    // Points to the reader that bench->Add returned; not deleted here.
    frame_reader::FrameReaderSim* lowband = nullptr;
    ServerFixture server;
    TestClient client;
    std::map<std::string, std::string> ids;
    std::string transpoId, lowbandId;
};

TEST_F(ReadersE2E, ReadWriteAndEventsOfBothReaders) {
    EXPECT_EQ(velt_e2e::RequestWhenReady(client, std::stoi(transpoId)), Ok(transpoId));
    EXPECT_EQ(Ask("<Register DeviceId='" + transpoId + "' Events=''/>"), Ok(transpoId));
    EXPECT_EQ(Ask("<Status DeviceId='" + transpoId + "'/>"),
              "<GenericResponse  DeviceId='" + transpoId +
                  "' Valid='true' ErrorCode='0'><Status Value='Ready' Puerto='2' "
                  "VersionROM='V1.05 2 SN00012345'/></GenericResponse>");

    EXPECT_EQ(Ask(Invoke(transpoId, "WriteCard", " Tarjeta='12345678' Version='7'")),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + transpoId +
                  "' Action='WriteCard' /></GenericResponse>");
    // Values come back padded with zeros: the 8 digits written as 16, and Version 7 as 07.
    EXPECT_EQ(Ask(Invoke(transpoId, "ReadCard")),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + transpoId +
                  "' Action='ReadCard' Tarjeta='0000000012345678' Sistema='0000000000000000' "
                  "Version='07' /></GenericResponse>");

    EXPECT_EQ(velt_e2e::RequestWhenReady(client, std::stoi(lowbandId)), Ok(lowbandId));
    // The top 12 bits are 0x001 and the other 52 hold 1, which reads as 001 followed by
    // 000000000000001.
    lowband->Model().SetTag(0x0010000000000001ull);
    EXPECT_EQ(Ask(Invoke(lowbandId, "ReadCard")),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + lowbandId +
                  "' Action='ReadCard' Tarjeta='001000000000000001' /></GenericResponse>");
    EXPECT_EQ(Ask(Invoke(lowbandId, "WriteCard", " Tarjeta='-01000000000000001'")),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + lowbandId +
                  "' Action='WriteCard' /></GenericResponse>");
    // The first three characters are signed: -01 is stored as 0xFFF, -1 in 12 bits. Looking at the
    // simulator shows that the write reached the tag.
    EXPECT_EQ(lowband->Model().Tag(), 0xFFF0000000000001ull);

    // The adapter pulled: the request fails, the device reports it and is out of service.
    bench->Sim().Unplug();
    // Sent without waiting for its reply, as the failure and the event may arrive in either order
    // and ReceiveAll has to see both.
    ASSERT_TRUE(client.Send(Invoke(transpoId, "ReadCard")));
    EXPECT_TRUE(ReceiveAll({"ErrorCode='1006'><Message>",
                            "<Event DeviceId='" + transpoId + "' Event='DISCONNECTED'/>"}));
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask("<Register DeviceId='" + transpoId + "' Events='X'/>")),
              1011);
    // Back again.
    ASSERT_TRUE(bench->Sim().Replug());
    EXPECT_TRUE(ReceiveAll({"<Event DeviceId='" + transpoId + "' Event='CONNECTED'/>"}));
    EXPECT_EQ(
        Ask("<Status DeviceId='" + transpoId + "'/>").find("Value='Ready'") != std::string::npos,
        true);
    // The card written before the unplugging is still read.
    EXPECT_NE(Ask(Invoke(transpoId, "ReadCard")).find("Tarjeta='0000000012345678'"),
              std::string::npos);
}

TEST_F(ReadersE2E, AbortLeavesTheRequestUnanswered) {
    EXPECT_EQ(velt_e2e::RequestWhenReady(client, std::stoi(transpoId)), Ok(transpoId));
    frame_reader::Switches silent;
    silent.silent = true;
    bench->Model().SetSwitches(silent);
    // Counted before sending; a frame arriving before the count would otherwise be missed by the
    // wait below.
    const size_t before = bench->Model().FrameCount();
    ASSERT_TRUE(client.Send(Invoke(transpoId, "ReadCard")));
    // The abort must meet a request already under way at the reader, not one still to be started.
    ASSERT_TRUE(bench->Model().WaitForFrame(before, std::chrono::seconds(10)));
    EXPECT_EQ(Ask("<Abort DeviceId='" + transpoId + "'/>"), Ok(transpoId));
    // No Response follows, and the device takes the next request as usual.
    EXPECT_TRUE(client.Silent(2500));
    // Default switches make the reader answer again, which the last ReadCard needs to succeed.
    bench->Model().SetSwitches(frame_reader::Switches());
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(Invoke(transpoId, "ReadCard"))), 0);
}

}  // namespace
