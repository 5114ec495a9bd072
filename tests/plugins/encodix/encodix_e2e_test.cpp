// The encoder plug-in through the real server: veltdriver loads libencodix.so, which loads the
// stand-in encoder library beside it; the test presents cards through the stand-in's control
// socket and talks to the server over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "control_socket.h"
#include "server_fixture.h"
#include "velt/errcode.h"

namespace fs = std::filesystem;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

namespace {

const int kReplyMs = 15000;

std::string Ok(int id) {
    return "<GenericResponse  DeviceId='" + std::to_string(id) + "' Valid='true' ErrorCode='0' />";
}

std::string Answer(const std::string& action, int code, const std::string& attributes = "") {
    std::string body = "<Response DeviceId='100' Action='" + action + "' " + attributes + "/>";
    if (code == 0)
        return "<GenericResponse Valid='true' ErrorCode='0'>" + body + "</GenericResponse>";
    return "<GenericResponse Valid='false' ErrorCode='" + std::to_string(code) + "'><Message>" +
           GetErrorText(code) + "</Message>" + body + "</GenericResponse>";
}

class EncodixE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        socket = server.Dir() + "/hidlibx.sock";
        server.SetEnv("VELT_TIME_SCALE", TIME_SCALE);
        server.SetEnv("VELT_SIM_HIDLIBX", socket);
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }

    std::string Sim(const std::string& line) {
        std::string answer;
        if (!velt_sim::SendControlLine(socket, line, answer)) return "<no answer>";
        return answer;
    }

    std::string Ask(TestClient& client, const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }

    ServerFixture server;
    std::string socket;
};

TEST_F(EncodixE2E, ListedOnceConnectedThenReadsWritesAndReportsNoCard) {
    // Port 2 has no encoder until the test plugs one in.
    server.AddDevice("Encodix1", PluginPath("encodix"), {{"ID", 100}, {"Puerto", 2}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    ASSERT_TRUE(client.Connected());
    const std::string none = "<Disco><Devices></Devices></Disco>";
    EXPECT_EQ(Ask(client, "<Disco/>"), none);

    // The stand-in's socket is served from the moment the plug-in loaded it.
    ASSERT_TRUE(velt_sim::ControlClient().Connect(socket, std::chrono::milliseconds(kReplyMs)));
    ASSERT_EQ(Sim("plug 2"), "OK");
    std::string disco;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyMs);
    while ((disco = Ask(client, "<Disco/>")) == none && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(disco, "<Disco><Devices><Device Version='" ENCODIX_VERSION
                     "' Type='CardReaderWriter' Tech='Encodix' Maker='Encodix' Name='Encodix1' "
                     "DeviceId='100' /></Devices></Disco>");

    ASSERT_EQ(Ask(client, "<Request DeviceId='100'/>"), Ok(100));
    ASSERT_EQ(Ask(client, "<Register DeviceId='100' Events='NOTAG'/>"), Ok(100));

    ASSERT_EQ(Sim("card 2 00012345"), "OK");
    EXPECT_EQ(Ask(client, "<Invoke DeviceId='100' Action='ReadCard'/>"),
              Answer("ReadCard", 0, "Tarjeta='00012345' "));
    EXPECT_EQ(Ask(client, "<Invoke DeviceId='100' Action='WriteCard' Tarjeta='CAFE0001'/>"),
              Answer("WriteCard", 0));
    EXPECT_EQ(Sim("show 2"), "OK plugged=1 initialised=1 format=A setup=A card=CAFE0001");
    EXPECT_EQ(Ask(client, "<Invoke DeviceId='100' Action='Erase'/>"), Answer("Erase", 1005));

    // Without a card: five NOTAG events reach the subscribed client, then the failure.
    ASSERT_EQ(Sim("nocard 2"), "OK");
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadCard'/>"));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.Receive(kReplyMs).value_or("<none>"),
                  "<Event DeviceId='100' Event='NOTAG' Value='No card presented'/>");
    }
    EXPECT_EQ(client.Receive(kReplyMs).value_or("<none>"), Answer("ReadCard", 1006));

    // "Sincro" = 0: answered at once; the read goes on alone and its NOTAG events still come.
    // (The device raises the first event right after it answers; on a busy machine one or
    // more may leave before the answer.)
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadCard' Sincro='0'/>"));
    const std::string notag = "<Event DeviceId='100' Event='NOTAG' Value='No card presented'/>";
    int answers = 0, notags = 0;
    while (answers == 0 || notags == 0) {
        std::string got = client.Receive(kReplyMs).value_or("<none>");
        if (got == notag) {
            ++notags;
            continue;
        }
        ASSERT_EQ(got, Answer("ReadCard", 0)) << answers << " answers, " << notags << " events";
        ++answers;
    }
    EXPECT_EQ(answers, 1);
}

TEST_F(EncodixE2E, WithoutTheLibraryTheDeviceIsNotLoadedAndTheLogSaysWhy) {
    // The plug-in alone in a folder: no encoder library beside it or in the system's search.
    const std::string folder = server.Dir() + "/alone";
    fs::create_directory(folder);
    fs::copy_file(PluginPath("encodix"), folder + "/libencodix.so");
    server.AddDevice("Encodix2", folder + "/libencodix.so", {{"ID", 100}});
    ASSERT_TRUE(server.Start()) << server.Failure();
    EXPECT_TRUE(server.WaitForLog("Dispositivo Encodix2 no se pudo cargar. Error 1013", kReplyMs))
        << server.Log();
    const std::string log = server.Log();
    EXPECT_NE(log.find("Encodix: cannot use the encoder library libhidlibx.so: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cannot open shared object file"), std::string::npos) << log;
    TestClient client(server.Port());
    EXPECT_EQ(Ask(client, "<Disco/>"), "<Disco><Devices></Devices></Disco>");
}

}  // namespace
