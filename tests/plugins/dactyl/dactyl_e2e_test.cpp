// Dactyl through the real server: veltdriver loads the plug-in, which loads the stand-in
// sensor library and reaches the simulated controller served by this test on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controller_sim.h"
#include "server_fixture.h"

namespace {

using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

// Limit for each single receive, not for a whole request: Invoke starts it afresh for every
// message it waits for.
const int kReplyMs = 15000;
// Goes both to the simulated controller and to the device's Clave setting, so the two ends hold
// the same number.
const int kKey = 3;

// Returns what lies between the first occurrence of key and the next end. When end is missing,
// find gives npos and the length becomes huge, so substr returns the rest of the text.
std::string Between(const std::string& text, const std::string& key, const std::string& end) {
    size_t at = text.find(key);
    if (at == std::string::npos) return "<none>";
    at += key.size();
    return text.substr(at, text.find(end, at) - at);
}

// The leading space keeps a name from matching the tail of a longer one, and case counts: deviceSN
// in a reply is not the DeviceSN of Disco.
std::string Attribute(const std::string& text, const std::string& name) {
    return Between(text, " " + name + "='", "'");
}

// The text is returned as sent, still in hexadecimal, so it can go back unchanged in a later
// Invoke.
std::string ParamText(const std::string& text, const std::string& name) {
    return Between(text, "<Param Name='" + name + "' Type='BINARY'>", "</Param>");
}

// A complete message for an event without a Value, as the tests compare whole strings.
std::string Event(const std::string& name) {
    return "<Event DeviceId='100' Event='" + name + "'/>";
}

class DactylE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ctlsim::SimOptions options;
        options.key = kKey;
        controller = std::make_unique<ctlsim::ControllerSim>(options);
        // The controller has to be listening before the device is configured, because Puerto is
        // taken from its actual port.
        ASSERT_TRUE(controller->StartTcp());
        server.SetEnv("VELT_TIME_SCALE", "0.05");
        server.AddDevice("Dactyl1", PluginPath("dactyl"),
                         {{"ID", 100},
                          {"Reintentos", 2},
                          {"Servidor", std::string("127.0.0.1")},
                          {"Puerto", std::to_string(controller->Port())},
                          {"Clave", std::to_string(kKey)}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        ASSERT_NE(velt_e2e::RequestWhenReady(client, 100).find("Valid='true'"), std::string::npos);
        ASSERT_NE(Ask("<Register DeviceId='100'/>").find("Valid='true'"), std::string::npos);
    }
    void TearDown() override {
        // The server goes first, so the device never loses its controller while shutting down. The
        // controller may already have been stopped by the test itself.
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
        controller->Stop();
    }

    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }
    // Sends an Invoke and collects the events before its GenericResponse, and the response.
    std::string Invoke(const std::string& action, const std::string& rest,
                       std::vector<std::string>& events) {
        events.clear();
        // The caller's rest must close the element: "/>" for no parameters, or "><Params
        // ...</Invoke>" with them.
        EXPECT_TRUE(client.Send("<Invoke DeviceId='100' Action='" + action + "'" + rest));
        for (;;) {
            // A timeout yields "<no reply>", which is not an event, so it ends the loop and fails
            // the caller's checks on the response.
            std::string message = client.Receive(kReplyMs).value_or("<no reply>");
            if (message.rfind("<Event ", 0) != 0) return message;
            events.push_back(message);
        }
    }

    std::unique_ptr<ctlsim::ControllerSim> controller;
    ServerFixture server;
    TestClient client;
};

TEST_F(DactylE2E, ReadThenVerify) {
    const std::string disco = Ask("<Disco/>");
    EXPECT_NE(disco.find("Type='Papilla' Tech='FINGER' Maker='BRULO' Name='Dactyl1' "
                         "DeviceId='100' DeviceSN='LM7Q20D4' />"),
              std::string::npos)
        << disco;

    std::vector<std::string> events;
    const std::string read = Invoke("ReadFinger", "/>", events);
    EXPECT_EQ(Attribute(read, "ErrorCode"), "0") << read;
    EXPECT_EQ(Attribute(read, "deviceSN"), "LM7Q20D4");
    const std::string templ = ParamText(read, "Template");
    // 1404 bytes at two hexadecimal digits each make 2808 characters.
    EXPECT_EQ(templ.size(), 2u * 1404);
    EXPECT_EQ(events, (std::vector<std::string>{Event("FINGERON"), Event("CORETOTOP"),
                                                Event("CORETOCENTER"), Event("ENROLL")}));

    const std::string param =
        "><Params BinaryEncoding='HEXA'><Param Name='Template' Type='BINARY'>" + templ +
        "</Param></Params></Invoke>";
    const std::string match = Invoke("VerifyFinger", param, events);
    EXPECT_EQ(Attribute(match, "ErrorCode"), "0") << match;
    EXPECT_EQ(events.back(), Event("MATCHOK"));

    // Another finger's template does not match.
    std::string other = templ;
    // Changing one digit alters only the first byte and keeps the length at 1404 bytes, so the
    // request reaches the comparison instead of being refused for its size.
    other[0] = other[0] == '0' ? '1' : '0';
    const std::string param2 =
        "><Params BinaryEncoding='HEXA'><Param Name='Template' Type='BINARY'>" + other +
        "</Param></Params></Invoke>";
    const std::string miss = Invoke("VerifyFinger", param2, events);
    EXPECT_EQ(Attribute(miss, "ErrorCode"), "1006") << miss;
    EXPECT_EQ(events.back(), Event("OPSTOP"));
    int notMatched = 0;
    for (const auto& e : events) notMatched += e == Event("NOTMATCHOK");
    // One failed comparison for each of the two attempts set by Reintentos.
    EXPECT_EQ(notMatched, 2);
    EXPECT_EQ(controller->Users().Count(), 0);
}

// A controller that answers the template read with a positive first result sends no
// template: the request fails after its attempts, without the template read before it.
TEST_F(DactylE2E, PositiveReadTemplateResultFailsTheRead) {
    std::vector<std::string> events;
    const std::string first = Invoke("ReadFinger", "/>", events);
    ASSERT_EQ(Attribute(first, "ErrorCode"), "0") << first;

    // The first result becomes 1, and the final -1 keeps the fault active for both attempts, where
    // a 1 would spend it on the first.
    controller->Faults().Add(
        ctlsim::Fault{ctlsim::FaultKind::ResultOverride, ctlsim::kCmdReadTemplate, 0, 1, -1});
    // The first read deleted its own temporary user; without this its command would be counted
    // too, giving 3 instead of 2.
    controller->ClearRecords();
    const std::string read = Invoke("ReadFinger", "/>", events);
    // Comparing the entire reply also proves that it carries no Template parameter.
    EXPECT_EQ(read,
              "<GenericResponse Valid='false' ErrorCode='1006'><Message>Operation "
              "failure.</Message><Response DeviceId='100' Action='ReadFinger' "
              "/></GenericResponse>");
    std::vector<std::string> failures;
    // Presence events such as FINGERON also arrive in each attempt and are left out here.
    for (const auto& e : events)
        if (e.find("Event='NOT_") != std::string::npos || e == Event("OPSTOP"))
            failures.push_back(e);
    EXPECT_EQ(failures, (std::vector<std::string>{Event("NOT_TPL_READ"), Event("NOT_TPL_READ"),
                                                  Event("OPSTOP")}));
    // Both temporary users were deleted.
    int deletes = 0;
    for (const auto& line : controller->Trace())
        deletes += line.find("<cmd 0x1010 ") != std::string::npos;
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(controller->Users().Count(), 0);
}

TEST_F(DactylE2E, ControllerDownEndsAfterTheAttempts) {
    // Stopped only after SetUp, so the device is already started and registered, and the failure
    // falls on the read itself.
    controller->Stop();
    std::vector<std::string> events;
    const std::string read = Invoke("ReadFinger", "/>", events);
    EXPECT_EQ(Attribute(read, "ErrorCode"), "1006") << read;
    // The full list shows that no presence event was raised: each attempt ends at the connection,
    // before a capture.
    EXPECT_EQ(events, (std::vector<std::string>{Event("NOT_CONNECTED"), Event("NOT_CONNECTED"),
                                                Event("OPSTOP")}));
}

}  // namespace
