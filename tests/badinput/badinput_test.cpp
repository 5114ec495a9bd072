// Each bad message gets its answer, or no answer, or the drop of its sender, and afterwards
// the server still serves that client (unless dropped) and a bystander that owns another
// device. Port settings out of range are reported and never wrapped into another port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "velt/errcode.h"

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
    // Texts that lines of the trace log hold afterwards, each on one line (as written after
    // the line's header; placeholders replaced).
    std::vector<std::string> logged = {};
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
            {"AttributesPastBudget", {{many(longest, "<Disco", "/>"), {}}}, false, {}, 6000});
        cases.push_back({"AttributesPastBudgetBehindDocumentType",
                         {{many(longest, "<!DOCTYPE Disco><Disco", "/>"), {}}},
                         false,
                         {},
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
                         {},
                         6000});
        cases.push_back({"EntityPastBudgetInParamText",
                         {{"<!DOCTYPE Invoke [<!ENTITY e '" + std::string(500000, 'A') + "'>]>" +
                               InvokeWith("", "<Params><Param Name='D'>" + Repeat("&e;", 99) +
                                                  "</Param></Params>"),
                           {}}},
                         false,
                         {},
                         6000});
        // The references to "&amp;" and its kind are not counted as entities are: a text with
        // many escaped characters is read whole and answered.
        cases.push_back(
            {"ManyEscapedCharacters",
             {{InvokeWith("V='" + Repeat("&amp;&lt;", 150) + "'"),
               {Exactly(EchoReply("><Params BinaryEncoding='HEXA'><Param Name='V' "
                                  "Type='TEXT'>" +
                                  Repeat("&amp;&lt;", 150) + "</Param></Params></Response>"))}}}});
        // Internal entities in an ordinary message are expanded as always.
        cases.push_back(
            {"EntitiesWithinBudget",
             {{"<!DOCTYPE Invoke [<!ENTITY e '0A0B'>]>" +
                   InvokeWith("V='&e;&e;'", "<Params><Param Name='D'>&e;&e;</Param></Params>"),
               {Exactly(EchoReply("V='0A0B0A0B' ><Params BinaryEncoding='HEXA'><Param "
                                  "Name='D' Type='BINARY'>0A0B0A0B</Param></Params>"
                                  "</Response>"))}}}});
        // Attribute defaults of the document type are copied onto every element: 20,000 of
        // them on 170,000 elements asked for minutes of work. The Status is answered at its
        // start tag; the message is refused a few elements later.
        {
            std::string dtd = "<!DOCTYPE Status [<!ATTLIST x";
            for (int i = 0; i < 20000; ++i) dtd += " a" + std::to_string(i) + " CDATA 'v'";
            dtd += ">]><Status DeviceId='{E}'>";
            std::string m = dtd;
            while (m.size() + 4 + 9 <= longest) m += "<x/>";
            cases.push_back({"AttributeDefaultsOnEveryElement",
                             {{m + "</Status>",
                               {Exactly("<GenericResponse  DeviceId='{E}' Valid='true' "
                                        "ErrorCode='0'><Status Value='Not "
                                        "Requested'/></GenericResponse>")}}},
                             false,
                             {},
                             6000});
        }
        // A few defaults apply as ever.
        cases.push_back({"FewAttributeDefaults",
                         {{"<!DOCTYPE Invoke [<!ATTLIST Invoke Action CDATA 'Echo' A CDATA "
                           "'x'>]><Invoke DeviceId='{E}' B='y'/>",
                           {Exactly(EchoReply("B='y' A='x' />"))}}}});
    }

    // Encodings: a message without an encoding declaration is UTF-8, as XML says; one that
    // declares ISO-8859-1 may use its bytes. A reply carries its texts as ISO-8859-1 bytes. A
    // Latin-1 byte in a message that declares nothing is malformed UTF-8: no answer, as for
    // any malformed message.
    cases.push_back(
        {"Latin1ByteWithoutDeclaration", {{"<Status DeviceId='{E}' Nombre='Jos\xe9'/>", {}}}});
    cases.push_back({"Utf8WithoutDeclaration",
                     {{InvokeWith("N='Jos\xc3\xa9'"), {Exactly(EchoReply("N='Jos\xe9' />"))}}}});
    cases.push_back({"Latin1Declared",
                     {{"<?xml version='1.0' encoding='ISO-8859-1'?>" + InvokeWith("N='Jos\xe9'"),
                       {Exactly(EchoReply("N='Jos\xe9' />"))}}}});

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
    // A subscription holds at most 1024 event names and 16 KiB of their characters: a
    // Register past either answers 1006 and adds none of its names (they can be registered,
    // and not unregistered, afterwards). Release gives them all back.
    {
        const std::string ok = "<GenericResponse  DeviceId='{E}' Valid='true' ErrorCode='0' />";
        auto failed = [](int code) {
            return "<GenericResponse  DeviceId='{E}' Valid='false' ErrorCode='" +
                   std::to_string(code) + "'><Message>" + GetErrorText(code) +
                   "</Message></GenericResponse>";
        };
        auto step = [](const std::string& element, const std::string& events, Expect reply) {
            return Step{"<" + element + " DeviceId='{E}' Events='" + events + "'/>", {reply}};
        };
        std::vector<Step> steps = {{"<Request DeviceId='{E}'/>", {Exactly(ok)}}};
        // 1024 names, in lists of at most 1023 characters.
        std::string list;
        for (int i = 0; i < 1024; ++i) {
            std::string name = "n" + std::to_string(i);
            if (list.size() + 1 + name.size() > 1023) {
                steps.push_back(step("Register", list, Exactly(ok)));
                list.clear();
            }
            list += (list.empty() ? "" : ",") + name;
        }
        steps.push_back(step("Register", list, Exactly(ok)));
        steps.push_back(step("Register", "x1", Exactly(failed(ERR_OPERATION_FAILURE))));
        steps.push_back(step("Unregister", "n0", Exactly(ok)));
        steps.push_back(step("Register", "x1,x2", Exactly(failed(ERR_OPERATION_FAILURE))));
        steps.push_back(step("Register", "x1", Exactly(ok)));
        steps.push_back(step("Unregister", "x2", Exactly(failed(ERR_EVENT_NOT_REGISTERED))));
        steps.push_back({"<Release DeviceId='{E}'/>", {Exactly(ok)}});
        // 16 names of 1023 characters and one of 16 make 16 KiB; one of 17 does not fit.
        steps.push_back({"<Request DeviceId='{E}'/>", {Exactly(ok)}});
        for (char c = 'a'; c < 'a' + 16; ++c)
            steps.push_back(step("Register", std::string(1023, c), Exactly(ok)));
        steps.push_back(
            step("Register", std::string(17, 'q'), Exactly(failed(ERR_OPERATION_FAILURE))));
        steps.push_back(step("Register", std::string(16, 'q'), Exactly(ok)));
        steps.push_back({"<Release DeviceId='{E}'/>", {Exactly(ok)}});
        cases.push_back({"RegisterPastNameBounds", steps});
    }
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

    // Bytes that would break a trace-log line or drive a terminal are logged as escapes: a
    // client cannot forge a line of the server's, and each line is one entry.
    {
        const std::string forged =
            "18-12-2026 02:10:00.000 [VELTDr]>Client 10.0.0.99:4444 dropped: FORGED";
        cases.push_back({"ForgedLogLine",
                         {{"<Disco/>\r\n" + forged, {StartsWith("<Disco><Devices><Device ")}}},
                         false,
                         {"* <Disco/>\\r\\n" + forged, "Q <Disco/>\\r\\n" + forged}});
        cases.push_back({"ControlBytesInTheLog",
                         {{"<Status DeviceId='{E}' X='\x1B[2J\x07\t\x7F\xE9'/>", {}}},
                         false,
                         {"Q <Status DeviceId='{E}' X='\\x1B[2J\\x07\t\\x7F\xE9'/>"}});
        // A line break in a value comes back in the reply; its R line shows it escaped.
        cases.push_back(
            {"LineBreakInAReplyValue",
             {{InvokeWith("N='a&#10;b&#13;'"), {Exactly(EchoReply("N='a\nb\r' />"))}}},
             false,
             {"R " + kOk +
              "<Response DeviceId='{E}' Action='Echo' N='a\\nb\\r' /></GenericResponse>"}});
        // A value too long for an attribute comes back as element content, escaped.
        const std::string name(180, 'K');
        cases.push_back({"LongEchoedValueWithMarkup",
                         {{InvokeWith("Who='" + name + " O &amp;/Invoke>lt;Sons&gt; ]]&gt;'"),
                           {Exactly(EchoReply("><Params BinaryEncoding='HEXA'><Param Name='Who' "
                                              "Type='TEXT'>" +
                                              name +
                                              " O &amp;/Invoke&gt;lt;Sons&gt; ]]&gt;</Param>"
                                              "</Params></Response>"))}}}});
    }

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
    // Each line of the trace log is one entry of the server's: a stamped header and no CR or
    // LF in its text.
    for (const std::string& text : c.logged)
        EXPECT_TRUE(server->WaitForLog("]>" + Fill(text) + "\r\n", 5000)) << Fill(text);
    const std::string log = server->Log();
    const std::regex header(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} \[.{6}\]>)");
    size_t lines = 0;
    for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = log.substr(at, end - at);
        ++lines;
        EXPECT_TRUE(std::regex_match(line.substr(0, 33), header))
            << "not a line of its own: " << line.substr(0, 200);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line.substr(0, 200);
    }
    EXPECT_GT(lines, 0u);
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

// ---- Port settings out of range ----------------------------------------------------------
// A port setting that names no port is never wrapped into one. "Port" above 65535 is reported
// (trace log and standard error) and the server serves no client, as when its listening
// socket cannot be made; "PortServer" above 65535 is reported once and there is no outbound
// link, the clients being served as ever; "PortServer" 0 means no outbound link, silently.
// Each value is taken from a port that is in use (the upstream server's) or free, so that a
// wrapped value would show: the server would listen there, or dial the upstream server.

struct PortCase {
    const char* name;
    const char* setting;
    int (*value)(int port);  // the value set, from a port whose number a wrap could give
    const char* report;      // after "<setting> <value as a DWORD>"; nullptr: none at all
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

const char kNoClient[] = " is out of range (0 to 65535): no client is served";
const char kNoLink[] = " is out of range (1 to 65535): no outbound link";

const PortCase kPortCases[] = {
    {"PortAbove65535", "Port", [](int port) { return port + 65536; }, kNoClient},
    {"PortAllBitsSet", "Port", [](int) { return -1; }, kNoClient},  // 0xFFFFFFFF
    {"PortServerAbove65535", "PortServer", [](int port) { return port + 65536; }, kNoLink},
    {"PortServerAllBitsSet", "PortServer", [](int) { return -1; }, kNoLink},
    {"PortServerZero", "PortServer", [](int) { return 0; }, nullptr},
};

class BadPortSetting : public ::testing::TestWithParam<PortCase> {};

TEST_P(BadPortSetting, IsNeverWrappedIntoAnotherPort) {
    const PortCase& c = GetParam();
    const bool listener = std::string(c.setting) == "Port";
    velt_e2e::Upstream upstream;
    int port = listener ? velt_e2e::FreePort() : upstream.Port();
    ASSERT_GT(port, 0);
    const int value = c.value(port);
    ServerFixture server;
    server.SetEnv("VELT_TIME_SCALE", "0.01");  // link passes of 100 ms: an attempt would be seen
    server.SetRoot(c.setting, value);
    const std::string report =
        c.report ? c.setting + (" " + std::to_string(static_cast<uint32_t>(value))) + c.report : "";

    if (listener) {
        // Reported, running, and listening nowhere: neither on the port the value would wrap
        // to nor on any other (the fixture learns where a server listens from its report).
        EXPECT_FALSE(server.Start({"-d"}, 100));
        ASSERT_TRUE(server.WaitForLog(report, 10000)) << server.Log();
        EXPECT_TRUE(server.Running()) << "it keeps running, as when it cannot bind";
        EXPECT_FALSE(TestClient().Connect(port, 200)) << "the value was wrapped";
        EXPECT_EQ(server.Stderr().find("listening on"), std::string::npos) << server.Stderr();
        EXPECT_NE(server.Stderr().find(":\n " + report + "\n"), std::string::npos)
            << server.Stderr();
        EXPECT_EQ(server.Stop(SIGTERM), 1) << "not the exit of a server that failed to listen";
        return;
    }
    ASSERT_TRUE(server.Start()) << server.Failure();
    TestClient client(server.Port());
    EXPECT_EQ(client.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    if (c.report) {
        EXPECT_TRUE(server.WaitForLog(report, 10000)) << server.Log();
    }
    // The first attempt would come on the link's second pass (100 ms), the next ones 1 s
    // apart: none comes, and the report is not repeated.
    EXPECT_EQ(upstream.Accept(1500), nullptr) << "the value was wrapped";
    EXPECT_EQ(client.Ask("<Disco/>").value_or("").rfind("<Disco>", 0), 0u);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Stderr();
    if (c.report) {
        EXPECT_EQ(server.CountInLog(report), 1);
        // One report of the socket library: ": program :" and the text on a line of its own.
        std::string err = server.Stderr();
        std::string reported = ":\n " + report + "\n";
        EXPECT_NE(err.find(reported), std::string::npos) << err;
        EXPECT_EQ(err.find(reported), err.rfind(reported)) << err;
    } else {
        EXPECT_EQ(server.CountInLog("PortServer"), 0) << server.Log();
        EXPECT_EQ(server.Stderr().find("PortServer"), std::string::npos) << server.Stderr();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, BadPortSetting, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
