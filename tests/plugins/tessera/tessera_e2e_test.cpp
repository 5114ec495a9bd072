// The Tessera plug-in through the real server: veltdriver runs with one Tessera device on
// the stand-in reader library, which takes test commands on its control socket; a client
// talks to the server over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"
#include "server_fixture.h"

namespace {

using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

const int kReplyMs = 15000;
const char kUid[] = "04A1B2C3D4E5F6";
const char* const kKeys[][2] = {{"KEY_MASTER", "1122334455667788"},
                                {"KEY_APP_MASTER", "2132435465768798"},
                                {"KEY_CARD_READ", "31a2b3c4d5e6f708"},
                                {"KEY_CARD_WRITE", "4152637485960A1B"},
                                {"KEY_STAMP_READ", "5162738495a6b7c8"}};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class TesseraE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        socket = server.Dir() + "/masterrd.sock";
        server.SetEnv("VELT_SIM_MASTERRD", socket);
        server.SetEnv("VELT_DEBUG_OUTPUT", server.Dir() + "/debug.txt");
        server.SetEnv("VELT_TIME_SCALE", "0.1");
        velt_e2e::Settings settings = {{"ID", 100}, {"Puerto", 1}};
        for (const auto& k : kKeys) settings[k[0]] = std::string(k[1]);
        server.AddDevice("Tessera1", velt_e2e::PluginPath("tessera"), settings);
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
    }

    std::string Ask(const std::string& message) {
        std::string reply = client.Ask(message, kReplyMs).value_or("<no reply>");
        replies += reply + "\n";
        return reply;
    }

    std::string Receive() {
        std::string reply = client.Receive(kReplyMs).value_or("<no reply>");
        replies += reply + "\n";
        return reply;
    }

    std::string Sim(const std::string& line) {
        std::string answer;
        EXPECT_TRUE(velt_sim::SendControlLine(socket, line, answer)) << line;
        EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << ": " << answer;
        return answer;
    }

    // Asks for the device's status until it is `value` (at most 10 s).
    bool WaitStatus(const std::string& value) {
        const std::string wanted = "Value='" + value + "'";
        for (int i = 0; i < 1000; ++i) {
            if (Ask("<Status DeviceId='100'/>").find(wanted) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Takes the device once it has opened its reader.
    void Take() {
        EXPECT_EQ(velt_e2e::RequestWhenReady(client, 100, kReplyMs),
                  "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />");
    }

    ServerFixture server;
    TestClient client;
    std::string socket;
    std::string replies;  // everything the client received
};

TEST_F(TesseraE2E, WriteReadAndAbort) {
    Take();
    EXPECT_EQ(Ask("<Disco/>"),
              "<Disco><Devices><Device Version='1.2.0.0' Type='CardReaderWriter' "
              "Tech='MIFARE|DESFIRE' Maker='StrongLink' Operation='Command' Name='Tessera1' "
              "DeviceId='100' /></Devices></Disco>");
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask("<Register DeviceId='100' Events='Tag'/>")), 0);
    const std::string tag = std::string("<Event DeviceId='100' Event='Tag' Value='") + kUid + "'/>";

    // A new card: formatted and written; the event comes before the answer.
    Sim(std::string("card desfire ") + kUid);
    ASSERT_TRUE(client.Send(
        "<Invoke DeviceId='100' Action='WriteCard' Tarjeta='1234' Sistema='56' Version='7'/>"));
    EXPECT_EQ(Receive(), tag);
    EXPECT_EQ(Receive(),
              std::string("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                          "Action='WriteCard' CardSN='") +
                  kUid + "' CardSize='14' /></GenericResponse>");

    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadCard'/>"));
    EXPECT_EQ(Receive(), tag);
    EXPECT_EQ(Receive(),
              std::string("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                          "Action='ReadCard' CardSN='") +
                  kUid +
                  "' CardSize='14' Tarjeta='0000000000001234' Sistema='0000000000000056' "
                  "Version='0000000000000007' /></GenericResponse>");

    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask("<Invoke DeviceId='100' Action='Format'/>")), 1005);

    // A write given up before a card comes: the card laid afterwards stays blank, and the
    // next request gets the only answer.
    Sim("card none");
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='WriteCard' Tarjeta='99'/>"));
    EXPECT_EQ(Ask("<Abort DeviceId='100'/>"),
              "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />");
    Sim("card desfire 04112233445566");
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadCard'/>"));
    EXPECT_EQ(Receive(), "<Event DeviceId='100' Event='Tag' Value='571540616'/>");
    EXPECT_EQ(Receive(),
              "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
              "Action='ReadCard' CardSN='571540616' CardSize='9' Tarjeta='' Sistema='' "
              "Version='' /></GenericResponse>");
    // Nothing else comes first: the next message is the answer to the next request.
    EXPECT_EQ(Ask("<Status DeviceId='100'/>").rfind("<GenericResponse  DeviceId='100'", 0), 0u);
    const std::string blank = Sim("dump 04112233445566");
    EXPECT_EQ(blank, "OK desfire 04112233445566 key=0000000000000000 settings=0F");

    // No key, in either case, in the trace log, the debugger output or a reply.
    ASSERT_TRUE(server.Stop() == 0);
    const std::string outputs =
        Lower(server.Log() + ReadFile(server.Dir() + "/debug.txt") + server.Stderr() + replies);
    EXPECT_NE(outputs.find("selectapplication:  f522b0"), std::string::npos);
    for (const auto& k : kKeys) EXPECT_EQ(outputs.find(Lower(k[1])), std::string::npos) << k[0];
}

// A card that never comes: nine failing passes answer 1006 and the device opens its reader
// again; with the reader pulled it reports "Error" until it is back.
TEST_F(TesseraE2E, FailuresAndTheReader) {
    Take();
    EXPECT_EQ(Ask("<Invoke DeviceId='100' Action='ReadCard'/>"),
              "<GenericResponse Valid='false' ErrorCode='1006'><Message>Operation "
              "failure.</Message><Response DeviceId='100' Action='ReadCard' /></GenericResponse>");
    // Opened again; then the reader is pulled.
    ASSERT_TRUE(WaitStatus("Ready"));
    Sim("reader 1 off");
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask("<Invoke DeviceId='100' Action='WriteCard'/>")), 1006);
    EXPECT_NE(Ask("<Status DeviceId='100'/>").find("Value='Error'"), std::string::npos);
    Sim("reader 1 on");
    Sim("card mifare 1A2B3C4D");
    // Taken once the reader is open again.
    const std::string reply = Ask("<Invoke DeviceId='100' Action='ReadCard'/>");
    EXPECT_NE(reply.find("CardSN='1295788826'"), std::string::npos) << reply;
}

}  // namespace
