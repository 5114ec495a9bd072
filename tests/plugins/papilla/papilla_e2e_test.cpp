// Papilla through the real server: veltdriver loads the plug-in, which loads the stand-in
// scanner and matcher libraries; the test places fingers through the stand-in's control
// socket and talks to the server over TCP on 127.0.0.1 as a client, and as the test console.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "console/server_console.h"
#include "control_socket.h"
#include "server_fixture.h"

namespace {

using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

const int kReplyMs = 15000;
// The console's wait for each reply of its upload runs at this process's time scale.
const bool kScaled = setenv("VELT_TIME_SCALE", "0.05", 1) == 0;

// The text between the first `key` and the next `end` (`absent` when there is no key).
std::string Between(const std::string& text, const std::string& key, const std::string& end,
                    const std::string& absent) {
    size_t at = text.find(key);
    if (at == std::string::npos) return absent;
    at += key.size();
    return text.substr(at, text.find(end, at) - at);
}

// The value of an attribute of the first element that has it ("" when none).
std::string Attribute(const std::string& text, const std::string& name) {
    return Between(text, " " + name + "='", "'", "");
}

// The text of a binary Param child.
std::string ParamText(const std::string& text, const std::string& name) {
    return Between(text, "<Param Name='" + name + "' Type='BINARY'>", "</Param>", "<none>");
}

class PapillaE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(kScaled);
        socket = server.Dir() + "/ufscanner.sock";
        server.SetEnv("VELT_SIM_UFSCANNER", socket);
        server.SetEnv("VELT_TIME_SCALE", "0.05");
        server.AddDevice("Papilla1", PluginPath("papilla"), {{"ID", 100}, {"Reintentos", 2}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_NE(velt_e2e::RequestWhenReady(client, 100).find("Valid='true'"), std::string::npos);
        // The stand-in serves its socket once the plug-in has loaded it.
        ASSERT_TRUE(sim.Connect(socket));
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }

    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }
    std::string Sim(const std::string& line) {
        std::string answer;
        EXPECT_TRUE(sim.Ask(line, answer)) << line;
        EXPECT_EQ(answer.substr(0, 2), "OK") << line << " -> " << answer;
        return answer;
    }
    std::string TemplateHex(int finger) {
        return Sim("template " + std::to_string(finger)).substr(3);
    }
    // Sends an Invoke and collects the events before its GenericResponse, and the response.
    std::string Invoke(const std::string& action, const std::string& rest,
                       std::vector<std::string>* events) {
        EXPECT_TRUE(client.Send("<Invoke DeviceId='100' Action='" + action + "'" + rest));
        for (;;) {
            std::string message = client.Receive(kReplyMs).value_or("<no reply>");
            if (message.rfind("<Event ", 0) != 0) return message;
            events->push_back(message);
        }
    }

    ServerFixture server;
    TestClient client;
    velt_sim::ControlClient sim;
    std::string socket;
};

std::string Event(const std::string& name, const std::string& value = "") {
    std::string e = "<Event DeviceId='100' Event='" + name + "'";
    if (!value.empty()) e += " Value='" + value + "'";
    return e + "/>";
}

TEST_F(PapillaE2E, ReadStoreAndIdentify) {
    const std::string disco = Ask("<Disco/>");
    EXPECT_NE(disco.find("Type='Papilla' Tech='FINGER' Maker='SUPREMA' Name='Papilla1' "
                         "DeviceId='100' DeviceSN='UF20A7X93K' />"),
              std::string::npos)
        << disco;

    ASSERT_NE(Ask("<Register DeviceId='100'/>").find("Valid='true'"), std::string::npos);
    Sim("finger 3");
    Sim("imagesize 64 48");
    std::vector<std::string> events;
    std::string read = Invoke("ReadFinger", " Imagen='1'/>", &events);
    EXPECT_EQ(events, (std::vector<std::string>{Event("FINGERON"), Event("ENROLL")}));
    EXPECT_EQ(Attribute(read, "ErrorCode"), "0") << read;
    EXPECT_EQ(Attribute(read, "Action"), "ReadFinger");
    EXPECT_EQ(ParamText(read, "Template"), TemplateHex(3));
    EXPECT_EQ(Attribute(read, "Width"), "64");
    EXPECT_EQ(Attribute(read, "Height"), "48");
    EXPECT_EQ(ParamText(read, "Image").size(), 2u * 64 * 48);
    EXPECT_EQ(Attribute(read, "deviceSN"), "UF20A7X93K");

    // The template just read goes into the store under card 77, finger 2.
    events.clear();
    std::string stored = Invoke("SendFinger", " Id='77' Finger='2'/>", &events);
    EXPECT_EQ(Attribute(stored, "ErrorCode"), "0") << stored;
    std::string found = Invoke("IdentifyFinger", "/>", &events);
    EXPECT_EQ(Attribute(found, "ErrorCode"), "0") << found;
    EXPECT_EQ(Attribute(found, "Id"), "77");
    EXPECT_EQ(Attribute(found, "Finger"), "2");
    EXPECT_EQ(events, (std::vector<std::string>{Event("FINGERON"), Event("MATCHOK", "77")}));

    // Another finger is not in the store: both attempts fail, then "OPSTOP" and 1006.
    Sim("finger 9");
    events.clear();
    std::string missed = Invoke("IdentifyFinger", "/>", &events);
    EXPECT_EQ(Attribute(missed, "ErrorCode"), "1006") << missed;
    EXPECT_EQ(events, (std::vector<std::string>{Event("FINGERON"), Event("NOTMATCHOK"),
                                                Event("NOTMATCHOK"), Event("OPSTOP")}));
}

// The test console's template upload fills the store: identification finds the card number
// of the file the finger's template came from.
TEST_F(PapillaE2E, ConsoleUploadFillsTheStore) {
    const std::string folder = server.Dir() + "/huellas";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto bytes = [](const std::string& hex) {
        std::string out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    };
    std::string marks = std::string("\x80\x01", 2) + std::string(12, '\0');
    std::ofstream(folder + "/00000123a.fng", std::ios::binary)
        << "0000000000000123"
        << "0000000000001234" << marks << "01" << bytes(TemplateHex(4));
    std::ofstream(folder + "/00000456.fng", std::ios::binary) << bytes(TemplateHex(5));
    server.SetRoot("Huellas", folder);

    // The device passes to the console, which uploads the folder, then back to the client.
    ASSERT_NE(Ask("<Release DeviceId='100'/>").find("Valid='true'"), std::string::npos);
    std::vector<std::string> listed;
    ServerConsole console([this] { return server.Port(); },
                          [&](const std::string& line) { listed.push_back(line); });
    console.Open();
    console.SendRequest();
    // The console's timer shows the reply before anyone presses the upload button.
    pollfd readable{console.Socket(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, kReplyMs), 1);
    console.Poll();
    ASSERT_FALSE(listed.empty());
    EXPECT_NE(listed.back().find("<GenericResponse  DeviceId='100' Valid='true'"),
              std::string::npos)
        << listed.back();
    console.OnSendFingerprints();
    console.SendRelease();
    // Each file was one SendFinger with the card number of its name, and both were stored
    // (the console reads one reply per message, not necessarily that message's).
    for (const std::string card : {"00000123", "00000456"})
        EXPECT_TRUE(server.WaitForLog(
            "Q <Invoke DeviceId='100' Action='SendFinger' Id='" + card + "'>", kReplyMs))
            << card;
    ASSERT_TRUE(
        server.WaitForLog("R <GenericResponse Valid='true' ErrorCode='0'><Response "
                          "DeviceId='100' Action='SendFinger' /></GenericResponse>",
                          kReplyMs, 2));
    // The client takes the device back once the console's release has gone through.
    bool mine = false;
    for (int i = 0; i < 500 && !mine; ++i)
        mine = Ask("<Request DeviceId='100'/>").find("Valid='true'") != std::string::npos;
    ASSERT_TRUE(mine);

    std::vector<std::string> events;
    for (const auto& [finger, card] :
         std::vector<std::pair<int, std::string>>{{5, "456"}, {4, "123"}}) {
        Sim("finger " + std::to_string(finger));
        std::string found = Invoke("IdentifyFinger", "/>", &events);
        EXPECT_EQ(Attribute(found, "ErrorCode"), "0") << found;
        EXPECT_EQ(Attribute(found, "Id"), card);
        EXPECT_EQ(Attribute(found, "Finger"), "0");
    }
}

}  // namespace
