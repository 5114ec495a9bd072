// Each bad message gets its answer, or no answer, or the drop of its sender, and afterwards
// the server still serves that client (unless dropped) and a bystander that owns another
// device.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace {

using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

struct Expect {
    enum Kind { Exact, Prefix } kind;
    std::string text;
};

struct Step {
    std::string send;  // sent with its NUL (placeholders {E}, {O} replaced by device ids)
    std::vector<Expect> replies;
    bool raw = false;  // send exactly these bytes, no NUL
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    bool dropped = false;  // the server closes the connection after the last step
    // When not 0: the case, from its first message to the answer to the Status asked after
    // it, takes at most this long.
    int withinMs = 0;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

Expect Exactly(const std::string& text) {
    return {Expect::Exact, text};
}
Expect StartsWith(const std::string& text) {
    return {Expect::Prefix, text};
}

const std::string kOk = "<GenericResponse Valid='true' ErrorCode='0'>";

std::string InvokeWith(const std::string& attributes, const std::string& content = "") {
    if (content.empty()) return "<Invoke DeviceId='{E}' Action='Echo' " + attributes + "/>";
    return "<Invoke DeviceId='{E}' Action='Echo' " + attributes + ">" + content + "</Invoke>";
}
std::string EchoReply(const std::string& inside) {
    return kOk + "<Response DeviceId='{E}' Action='Echo' " + inside + "</GenericResponse>";
}
std::string BinaryEcho(const std::string& name, const std::string& hex) {
    return EchoReply("><Params BinaryEncoding='HEXA'><Param Name='" + name + "' Type='BINARY'>" +
                     hex + "</Param></Params></Response>");
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    // Malformed XML: requests before the fault stand, nothing after it is answered.
    cases.push_back({"UnclosedStartTag", {{"<Status DeviceId='{E}'", {}}}});
    cases.push_back({"NotXml", {{"hello, server", {}}}});
    cases.push_back({"ControlCharacter", {{"<Status DeviceId='{E}' X='a\x01'/>", {}}}});
    cases.push_back({"InvalidUtf8", {{"<Invoke DeviceId='{E}' Action='Echo' N='Jos\xE9'/>", {}}}});
    cases.push_back({"InvokeNeverClosed", {{"<Invoke DeviceId='{E}' Action='Echo' T='1'>", {}}}});
    cases.push_back({"FaultAfterFirstRequest",
                     {{"<Disco><Status DeviceId='{E}'/>&undefined;</Disco>",
                       {StartsWith("<Disco><Devices><Device ")}}}});
    cases.push_back(
        {"SecondDocumentElement",
         {{"<Status DeviceId='{E}'/><Disco/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0'><Status "
                    "Value='Not Requested'/></GenericResponse>")}}}});
    cases.push_back({"EntityExpansionBomb",
                     {{"<!DOCTYPE Invoke [<!ENTITY a 'aaaaaaaaaa'>"
                       "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
                       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
                       "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
                       "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>]>" +
                           InvokeWith("V='&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'"),
                       {}}}});
    cases.push_back({"ExternalEntityNotRead",
                     {{"<!DOCTYPE Invoke [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>" +
                           InvokeWith("",
                                      "<Params BinaryEncoding='MIME'><Param "
                                      "Name='F'>&x;</Param></Params>"),
                       {Exactly(EchoReply("/>"))}}}});
    cases.push_back({"DeepNesting",
                     {{"<Disco>" + Repeat("<a>", 20000) + Repeat("</a>", 20000) + "</Disco>",
                       {StartsWith("<Disco><Devices><Device ")}}}});

    // Long messages of every shape are read (or refused) in time that grows with their length
    // and within a memory budget of some times their length; past the budget a
    // message is treated as one that does not parse. The times allow for a sanitizer build on
    // a busy machine; a cost that grew with the square of a count would take far longer.
    {
        const size_t longest = (1 << 20) - 1;  // a longer message drops its sender
        auto many = [](size_t length, const std::string& head, const std::string& tail) {
            std::string m = head;
            for (int i = 0;; ++i) {
                std::string a = " a" + std::to_string(i) + "='x'";
                if (m.size() + a.size() + tail.size() > length) break;
                m += a;
            }
            return m + tail;
        };
        // A thousand and more attributes are read, and a request with more parameters than an
        // action keeps gets the first ones; 1 MiB of them (95,000) takes past the budget.
        std::string first;
        for (int i = 0; i < 40; ++i) first += "a" + std::to_string(i) + "='x' ";
        cases.push_back({"InvokeManyAttributes",
                         {{many(16 * 1024, "<Invoke DeviceId='{E}' Action='Echo'", "/>"),
                           {Exactly(EchoReply(first + "/>"))}}}});
        cases.push_back(
            {"AttributesPastBudget", {{many(longest, "<Disco", "/>"), {}}}, false, 6000});
        cases.push_back({"AttributesPastBudgetBehindDocumentType",
                         {{many(longest, "<!DOCTYPE Disco><Disco", "/>"), {}}},
                         false,
                         6000});
        // An entity of nearly 1 MB in 99 attribute values, then 500 KB in a Param's text 99
        // times (the text of about 50 MB once made a reply of that size).
        std::string refs;
        for (int i = 0; i < 99; ++i) refs += "a" + std::to_string(i) + "='&e;' ";
        cases.push_back({"EntityPastBudgetInAttributes",
                         {{"<!DOCTYPE Invoke [<!ENTITY e '" + std::string(longest - 2000, 'X') +
                               "'>]>" + InvokeWith(refs),
                           {}}},
                         false,
                         6000});
        cases.push_back({"EntityPastBudgetInParamText",
                         {{"<!DOCTYPE Invoke [<!ENTITY e '" + std::string(500000, 'A') + "'>]>" +
                               InvokeWith("", "<Params><Param Name='D'>" + Repeat("&e;", 99) +
                                                  "</Param></Params>"),
                           {}}},
                         false,
                         6000});
        // Internal entities in an ordinary message are expanded as always.
        cases.push_back(
            {"EntitiesWithinBudget",
             {{"<!DOCTYPE Invoke [<!ENTITY e '0A0B'>]>" +
                   InvokeWith("V='&e;&e;'", "<Params><Param Name='D'>&e;&e;</Param></Params>"),
               {Exactly(EchoReply("V='0A0B0A0B' ><Params BinaryEncoding='HEXA'><Param "
                                  "Name='D' Type='BINARY'>0A0B0A0B</Param></Params>"
                                  "</Response>"))}}}});
    }

    // A message that never ends: the sender is dropped at 1 MiB.
    cases.push_back({"TwoMiBWithoutNul", {{std::string(2 << 20, 'A'), {}, true}}, true});

    // Limits: 40 parameters, names of 63 characters, values of 1023, an action name of 63,
    // event lists of 1023, offered encodings of 255.
    {
        std::string attributes, echoed;
        for (int i = 1; i <= 41; ++i) {
            attributes += "P" + std::to_string(i) + "='v" + std::to_string(i) + "' ";
            if (i <= 40) echoed += "P" + std::to_string(i) + "='v" + std::to_string(i) + "' ";
        }
        cases.push_back({"Invoke41Parameters",
                         {{InvokeWith(attributes), {Exactly(EchoReply(echoed + "/>"))}}}});
    }
    cases.push_back(
        {"NameAndValuePastLimits",
         {{InvokeWith(std::string(70, 'N') + "='" + std::string(2000, 'v') + "'"),
           {Exactly(EchoReply("><Params BinaryEncoding='HEXA'><Param Name='" +
                              std::string(63, 'N') + "' Type='TEXT'>" + std::string(1023, 'v') +
                              "</Param></Params></Response>"))}}}});
    cases.push_back({"BinaryParamNamePastLimit",
                     {{InvokeWith("", "<Params><Param Name='" + std::string(80, 'B') +
                                          "'>0102</Param></Params>"),
                       {Exactly(BinaryEcho(std::string(63, 'B'), "0102"))}}}});
    cases.push_back({"ActionPastLimit",
                     {{"<Invoke DeviceId='{E}' Action='" + std::string(100, 'A') + "'/>",
                       {Exactly("<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown "
                                "command.</Message><Response DeviceId='{E}' Action='" +
                                std::string(63, 'A') + "' /></GenericResponse>")}}}});
    cases.push_back(
        {"EventListPastLimit",
         {{"<Request DeviceId='{E}'/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />")}},
          {"<Register DeviceId='{E}' Events='" + std::string(1500, 'x') + "'/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />")}},
          // Registered as its first 1023 characters: that name unregisters once.
          {"<Unregister DeviceId='{E}' Events='" + std::string(1023, 'x') + "'/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />")}},
          {"<Unregister DeviceId='{E}' Events='" + std::string(1023, 'x') + "'/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='false' ErrorCode='1003'><Message>"
                    "Trying to unregister an event not registered.</Message></GenericResponse>")}},
          {"<Release DeviceId='{E}'/>",
           {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />")}}}});
    cases.push_back({"OfferedEncodingsPastLimit",
                     {{"<Select BinaryEncoding='" + std::string(260, 'x') + "MIME'/>",
                       {Exactly("<GenericResponse Valid='false' ErrorCode='1007'><Message>Encoder "
                                "not available.</Message></GenericResponse>")}}}});
    cases.push_back(
        {"CharacterAboveLatin1", {{InvokeWith("N='&#x263A;'"), {Exactly(EchoReply("N='?' />"))}}}});
    // XML 1.1 lets a client send control characters; a reply (XML 1.0) cannot carry them.
    cases.push_back({"ControlCharacterThroughXml11",
                     {{"<?xml version='1.1'?>" + InvokeWith("N='a&#1;b&#x1F;c'"),
                       {Exactly(EchoReply("N='a?b?c' />"))}}}});

    // Binary values that are not valid in their encoding decode by the codecs' rules.
    cases.push_back({"HexWithForeignCharacters",
                     {{InvokeWith("", "<Params><Param Name='B'>ZZ12G</Param></Params>"),
                       {Exactly(BinaryEcho("B", "0012"))}}}});
    cases.push_back({"HexLowerCase",
                     {{InvokeWith("", "<Params><Param Name='B'>00abff</Param></Params>"),
                       {Exactly(BinaryEcho("B", "00ABFF"))}}}});
    // One character decodes to no bytes: the parameter is there, empty.
    cases.push_back({"HexSingleDigit",
                     {{InvokeWith("", "<Params><Param Name='B'>A</Param></Params>"),
                       {Exactly(BinaryEcho("B", ""))}}}});
    cases.push_back(
        {"Base64WithForeignCharacters",
         {{InvokeWith("",
                      "<Params BinaryEncoding='MIME'><Param Name='B'>QU*J\nD!</Param></Params>"),
           {Exactly(BinaryEcho("B", "414243"))}}}});

    // Requests the server does not know, devices it does not have.
    cases.push_back({"UnknownElement",
                     {{"<Foo DeviceId='{E}'/>",
                       {Exactly("<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown "
                                "command.</Message></GenericResponse>")}}}});
    cases.push_back(
        {"InvokeMissingDevice",
         {{"<Invoke DeviceId='999' Action='Echo'/>",
           {Exactly("<GenericResponse  DeviceId='999' Valid='false' ErrorCode='1000'><Message>"
                    "Device Id not found.</Message></GenericResponse>")}}}});
    cases.push_back(
        {"InvokeDeviceIdNotANumber",
         {{"<Invoke DeviceId='abc' Action='Echo'/>",
           {Exactly("<GenericResponse  DeviceId='0' Valid='false' ErrorCode='1000'><Message>"
                    "Device Id not found.</Message></GenericResponse>")}}}});
    return cases;
}

class BadInput : public ::testing::TestWithParam<Case> {
  protected:
    // A failure here is recorded and fails every test (an assertion here would only skip
    // them).
    static void SetUpTestSuite() {
        server = new ServerFixture();
        server->AddDevice("Echo1", velt_e2e::PluginPath("scripted"), {{"action.Echo.echo", 1}});
        server->AddDevice("Other1", velt_e2e::PluginPath("scripted"),
                          {{"action.Read.params", std::string("Tarjeta=00001234")}});
        if (!server->Start()) {
            setupProblem = "the server did not start: " + server->Failure();
            return;
        }
        bystander = new TestClient(server->Port());
        for (int i = 0; i < 200 && (echoId.empty() || otherId.empty()); ++i) {
            std::optional<std::string> disco = bystander->Ask("<Disco/>");
            if (!disco) break;
            auto ids = velt_e2e::DeviceIds(*disco);
            echoId = ids["Echo1"];
            otherId = ids["Other1"];
            if (echoId.empty() || otherId.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (echoId.empty() || otherId.empty()) {
            setupProblem = "Disco does not list both devices";
            return;
        }
        // A scripted device is out of service until its worker has set it up: both devices
        // are taken once they are, the echo device given back for the cases.
        std::string echoTaken = velt_e2e::RequestWhenReady(*bystander, std::stoi(echoId));
        if (velt_e2e::ErrorCodeOf(echoTaken) != 0) {
            setupProblem = "the echo device does not come into service: " + echoTaken;
            return;
        }
        bystander->Ask("<Release DeviceId='" + echoId + "'/>");
        std::string taken = velt_e2e::RequestWhenReady(*bystander, std::stoi(otherId));
        if (velt_e2e::ErrorCodeOf(taken) != 0)
            setupProblem = "the bystander cannot take its device: " + taken;
    }
    static void TearDownTestSuite() {
        delete bystander;
        if (server) {
            EXPECT_EQ(server->Stop(), 0) << server->Stderr();
        }
        delete server;
        server = nullptr;
    }

    static std::string Fill(std::string text) {
        for (auto [mark, id] :
             {std::pair<std::string, std::string>{"{E}", echoId}, {"{O}", otherId}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
                text.replace(at, mark.size(), id);
        return text;
    }

    // The bystander's device still answers an Invoke, exactly.
    static void BystanderServed() {
        auto reply = bystander->Ask("<Invoke DeviceId='" + otherId + "' Action='Read'/>");
        EXPECT_EQ(reply.value_or("(none)"),
                  "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + otherId +
                      "' Action='Read' Tarjeta='00001234' /></GenericResponse>");
    }

    static ServerFixture* server;
    static TestClient* bystander;
    static std::string echoId, otherId;
    static std::string setupProblem;
};

ServerFixture* BadInput::server = nullptr;
TestClient* BadInput::bystander = nullptr;
std::string BadInput::echoId, BadInput::otherId;
std::string BadInput::setupProblem;

TEST_P(BadInput, AnsweredAsSpecifiedAndServerKeepsServing) {
    ASSERT_EQ(setupProblem, "");
    ASSERT_TRUE(server && server->Running());
    const Case& c = GetParam();
    TestClient client(server->Port());
    ASSERT_TRUE(client.Connected());
    // A case that invokes on the echo device takes it first and gives it back at the end.
    bool owns = false;
    for (const Step& step : c.steps)
        if (step.send.find("<Invoke DeviceId='{E}'") != std::string::npos) owns = true;
    if (owns) {
        ASSERT_EQ(client.Ask(Fill("<Request DeviceId='{E}'/>")).value_or(""),
                  Fill("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />"));
    }
    auto start = std::chrono::steady_clock::now();
    for (const Step& step : c.steps) {
        std::string text = Fill(step.send);
        bool sent = step.raw ? client.SendRaw(text) : client.Send(text);
        if (!c.dropped) {
            ASSERT_TRUE(sent);  // a dropped sender may see its send fail
        }
        for (const Expect& e : step.replies) {
            std::string want = Fill(e.text);
            auto got = client.Receive(10000);
            ASSERT_TRUE(got) << "no reply to " << text.substr(0, 200);
            if (e.kind == Expect::Exact)
                EXPECT_EQ(*got, want);
            else
                EXPECT_EQ(got->substr(0, want.size()), want) << *got;
        }
    }
    if (c.dropped) {
        EXPECT_TRUE(client.WaitClosed(10000)) << "the server kept the client";
    } else {
        EXPECT_TRUE(client.Silent(150)) << "an unexpected reply came";
        // The same client is still served.
        auto reply = client.Ask(Fill("<Status DeviceId='{O}'/>"), 10000);
        ASSERT_TRUE(reply) << "the client is no longer served";
        EXPECT_EQ(velt_e2e::ErrorCodeOf(*reply), 0) << *reply;
        EXPECT_NE(reply->find("<Status "), std::string::npos) << "an unexpected reply came";
        if (c.withinMs) {
            EXPECT_LE(velt_e2e::MillisSince(start), c.withinMs);
        }
        // The Status answer comes once the messages before it are read; a device's answer to
        // an Invoke among them would follow it.
        EXPECT_TRUE(client.Silent(100)) << "a reply came after the Status";
        if (owns) {
            EXPECT_EQ(client.Ask(Fill("<Release DeviceId='{E}'/>")).value_or("(none)"),
                      Fill("<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />"));
        }
    }
    BystanderServed();
}

INSTANTIATE_TEST_SUITE_P(Messages, BadInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(BadInput, DroppedSenderIsLogged) {
    ASSERT_EQ(setupProblem, "");
    ASSERT_TRUE(server && server->Running());
    TestClient client(server->Port());
    client.SendRaw(std::string(1 << 20, 'B'));  // may fail once the server closes
    EXPECT_TRUE(client.WaitClosed(10000));
    EXPECT_TRUE(server->WaitForLog("bytes of a message without its end", 5000));
    BystanderServed();
}

}  // namespace
