// Request handling end to end in process: messages received by real clients over socket
// pairs, parsed, handled against scripted devices loaded through the real proxy, and the
// replies read back from the sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "handler_fixture.h"
#include "protocol/replies.h"

namespace requests_test {
namespace {

// The first status value of the given name, read the way the handlers read it.
std::string StatusValue(VELTDriver* d, const char* name) {
    // The guard holds the driver list locked until the function returns, so the status is read and
    // turned into text under one lock. It is released again between two calls, which leaves the
    // list free for others while a waiting loop polls.
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    VECTOR_PARAMETERS status;
    d->getStatus(status);
    // The found parameter belongs to the local status, so its text has to be built before the
    // function returns. A name the device does not report gives an empty text, which the loops
    // below count as "not there yet" and keep polling.
    PARAMETER* p = status.Find(name);
    return p ? ParameterText(*p) : std::string();
}

// Waits until the device holds no request (answered, cancelled or never posted).
bool Idle(VELTDriver* d, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Both values have to match: nothing pending and the device back at Ready. Only the device's
    // status is read here, so a finished answer stays uncollected; two tests below depend on that.
    while (StatusValue(d, "Pending") != "0" || StatusValue(d, "Value") != "Ready") {
        // The deadline is checked after the state, so the state is read at least once, even with a
        // wait of 0 ms.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits until the device has taken its request and works on it.
bool Working(VELTDriver* d, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // An idle device reports Waiting 0 as well, so Busy is what shows that the request was really
    // taken up.
    while (StatusValue(d, "Waiting") != "0" || StatusValue(d, "Value") != "Busy") {
        if (std::chrono::steady_clock::now() >= end) return false;
        // The Busy phase can only be seen if it outlasts the gap between two polls, so callers use
        // actions with a delay; the shortest here is 200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Builds the expected answer of a device whose action returns no parameters. The -1 leaves
// DeviceId out of the GenericResponse element, since a device's answer carries the id in its
// Response element. The texts are joined without escaping, so id and action must not contain XML
// special characters.
std::string Response(const std::string& id, const std::string& action, int code = 0) {
    return BuildGenericResponse(code, "<Response DeviceId='" + id + "' Action='" + action + "' />",
                                -1);
}

// Ids follow the order of the Device calls, starting at 100. Gate takes 101 but is not ready, so
// the list goes from 100 to 102. The reply also shows that a name is escaped and that DeviceSN
// appears only for the device that has a serial number.
TEST_F(Handlers, DiscoListsReadyDevicesInListOrder) {
    Device("Door", {{"SerialNumber", "SN-7"}});
    Device("Gate", {}, {{"Ready", 0}});
    Device("Hall & Co");
    VELTClient* c = Client();
    EXPECT_EQ(Ask(c, "<Disco/>"),
              Texts{"<Disco><Devices><Device Version='1.2.0.0' Type='Scripted' Tech='TEST' "
                    "Maker='VELT' Name='Door' DeviceId='100' DeviceSN='SN-7' /><Device "
                    "Version='1.2.0.0' Type='Scripted' Tech='TEST' Maker='VELT' Name='Hall &amp; "
                    "Co' DeviceId='102' /></Devices></Disco>"});
}

// An empty driver list still gives the complete frame with an empty Devices element, not an error
// code.
TEST_F(Handlers, DiscoWithoutDevices) {
    EXPECT_EQ(Ask(Client(), "<Disco/>"), Texts{"<Disco><Devices></Devices></Disco>"});
}

// A device can be held by one local client and by the link at the same time. The steps build on
// each other: a takes the local place, b is refused, the link joins, then a releases and b moves
// in while the link still holds its share.
TEST_F(Handlers, OwnershipRules) {
    VELTDriver* d = Device("Door", {{"action.Read.params", "Card=1"}});
    VELTClient* a = Client(false, 20);
    VELTClient* b = Client(false, 21);
    VELTClient* link = Client(true);
    const std::string request = "<Request DeviceId='100'/>";
    // The order of the rows matters, since each reply depends on who holds the device by then. A
    // second Request gets 1002 even from the holder itself, and the other commands of a client
    // without the device get 1001. The link gets 1001 for Abort and Invoke too while a local
    // client holds the device, although its own Request was granted.
    struct Step {
        VELTClient* who;
        std::string message;
        std::string reply;
    } steps[] = {
        {a, request, "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0' />"},
        {a, request,
         "<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1002'><Message>This driver "
         "was requested by another client.</Message></GenericResponse>"},
        {b, request, Reply(1002, 100)},
        {link, request, Reply(0, 100)},  // the link shares the device with the local owner
        {link, request, Reply(1002, 100)},
        {link, "<Abort DeviceId='100'/>", Reply(1001, 100)},
        {link, "<Invoke DeviceId='100' Action='Read'/>", Reply(1001, 100)},
        {b, "<Invoke DeviceId='100' Action='Read'/>",
         "<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1001'><Message>You must "
         "request this device before send commands or request events.</Message>"
         "</GenericResponse>"},
        {b, "<Request DeviceId='555'/>",
         "<GenericResponse  DeviceId='555' Valid='false' ErrorCode='1000'><Message>Device Id "
         "not found.</Message></GenericResponse>"},
        {b, "<Release DeviceId='100'/>", Reply(1001, 100)},
        {b, "<Register DeviceId='100'/>", Reply(1001, 100)},
        {b, "<Unregister DeviceId='100'/>", Reply(1001, 100)},
        {a, "<Release DeviceId='100'/>", Reply(0, 100)},
        {b, request, Reply(0, 100)},
        {link, "<Release DeviceId='100'/>", Reply(0, 100)},
        {link, request, Reply(0, 100)},
    };
    // The trace names the message in a failure report, as all rows share the same check.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        EXPECT_EQ(Ask(s.who, s.message), Texts{s.reply});
    }
    // GetOwner gives the local owner, while IsOwner also accepts the link, so both are needed to
    // see the two places taken.
    EXPECT_EQ(d->GetOwner(), b);
    EXPECT_TRUE(d->IsOwner(link));
    EXPECT_FALSE(d->IsOwner(a));
    // The subscription follows the ownership: a lost it with its Release, and b got one with the
    // Request that was granted.
    EXPECT_FALSE(a->HasSubscription(100));
    EXPECT_TRUE(b->HasSubscription(100));
    // The owner's Invoke is answered by the device's response only.
    EXPECT_EQ(Ask(b, "<Invoke DeviceId='100' Action='Read'/>"),
              Texts{"<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                    "Action='Read' Card='1' /></GenericResponse>"});
}

// A device in the Error state refuses the Request with 1011. It stays listed and can still be
// asked for its status.
TEST_F(Handlers, DeviceOutOfServiceIsNotTaken) {
    VELTDriver* d = Device("Broken", {{"Status", "Error"}});
    VELTClient* c = Client();
    EXPECT_EQ(Ask(c, "<Request DeviceId='100'/>"),
              Texts{"<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1011'><Message>"
                    "Device out of service.</Message></GenericResponse>"});
    // The refused Request must leave neither an owner nor a subscription behind; otherwise the
    // Status below would not say "Not Requested".
    EXPECT_EQ(d->GetOwner(), nullptr);
    EXPECT_FALSE(c->HasSubscription(100));
    EXPECT_EQ(Ask(c, "<Status DeviceId='100'/>"),
              Texts{BuildGenericResponse(0, "<Status Value='Not Requested'/>", 100)});
}

TEST_F(Handlers, RegisterAndUnregisterChooseTheEvents) {
    // The setting describes two events: ';' separates them and '|' splits a name from its value.
    // So Scan raises CARD with the value 1234 and OTHER without a value, as the two expected texts
    // below show.
    Device("Door", {{"action.Scan.event", "CARD|1234;OTHER"}});
    VELTClient* c = Client();
    const std::string scan = "<Invoke DeviceId='100' Action='Scan'/>";
    const std::string card = "<Event DeviceId='100' Event='CARD' Value='1234'/>";
    const std::string other = "<Event DeviceId='100' Event='OTHER'/>";
    const std::string response = Response("100", "Scan");
    // Scan is repeated after each change, so the events that arrive before its response show the
    // current choice. A list with one event already registered is refused as a whole reply with
    // 1004, even if another name in it is new. Without an Events attribute, Register and
    // Unregister apply to every event.
    struct Step {
        std::string message;
        Texts texts;
    } steps[] = {
        {"<Request DeviceId='100'/>", {Reply(0, 100)}},
        {scan, {response}},  // subscribed to no event yet
        {"<Register DeviceId='100' Events='CARD'/>", {Reply(0, 100)}},
        {scan, {card, response}},
        {"<Register DeviceId='100' Events='A,CARD'/>",
         {"<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1004'><Message>Trying to "
          "register an event previously registered.</Message></GenericResponse>"}},
        {"<Unregister DeviceId='100' Events='Z'/>",
         {"<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1003'><Message>Trying to "
          "unregister an event not registered.</Message></GenericResponse>"}},
        {"<Unregister DeviceId='100' Events='CARD'/>", {Reply(0, 100)}},
        {scan, {response}},
        {"<Register DeviceId='100'/>", {Reply(0, 100)}},  // every event
        {scan, {card, other, response}},
        {"<Unregister DeviceId='100'/>", {Reply(0, 100)}},  // none
        {scan, {response}},
        {"<Register DeviceId='555'/>", {Reply(1000, 555)}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        // The wait is for as many texts as the row expects, for example three when both events and
        // the response are due. A surplus text that comes later would turn up in the next row's
        // result and fail there.
        EXPECT_EQ(Ask(c, s.message, s.texts.size()), s.texts);
    }
}

TEST_F(Handlers, InvokeIsAnsweredByItsResponseOnly) {
    // The delay of 400 ms leaves room for the 50 ms look below, which must end before the device
    // can answer.
    VELTDriver* d =
        Device("Door", {{"action.Slow.params", "Done=yes"}}, {{"action.Slow.delay", 400}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(c, "<Invoke DeviceId='100' Action='Slow'/>");
    // Nothing arrives while the action runs: an accepted Invoke gets no acknowledgement of its
    // own.
    EXPECT_EQ(Take(c, 1, 50), Texts{});
    EXPECT_EQ(Take(c, 1),
              Texts{"<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                    "Action='Slow' Done='yes' /></GenericResponse>"});
    // Collecting the response also ends the client's wait for this device.
    EXPECT_FALSE(c->IsPending(d));
}

TEST_F(Handlers, InvokeWithoutUsableDeviceOrAction) {
    Device("Door", {{"action.Read.params", "Card=1"}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    // This Invoke has to succeed first, so that there is a previous action which the message
    // without an Action could wrongly pick up.
    ASSERT_EQ(Ask(c, "<Invoke DeviceId='100' Action='Read'/>").size(), 1u);
    // A missing id and one that is not a number both count as 0 and are answered with DeviceId 0,
    // whereas an unlisted number such as 555 is repeated in the reply. The device's own refusal
    // has a different form: a Response element inside a reply with code 1005.
    struct Step {
        std::string message;
        std::string reply;
    } steps[] = {
        {"<Invoke Action='Read'/>",
         "<GenericResponse  DeviceId='0' Valid='false' ErrorCode='1000'><Message>Device Id not "
         "found.</Message></GenericResponse>"},
        {"<Invoke DeviceId='0' Action='Read'/>", Reply(1000, 0)},
        {"<Invoke DeviceId='abc' Action='Read'/>", Reply(1000, 0)},
        {"<Invoke DeviceId='555' Action='Read'/>", Reply(1000, 555)},
        // No Action: the previous message's action is not reused.
        {"<Invoke DeviceId='100'/>",
         "<GenericResponse  DeviceId='100' Valid='false' ErrorCode='1005'><Message>Unknown "
         "command.</Message></GenericResponse>"},
        // An action the device does not offer is answered by the device.
        {"<Invoke DeviceId='100' Action='Fly'/>", Response("100", "Fly", 1005)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        EXPECT_EQ(Ask(c, s.message), Texts{s.reply});
    }
    // No late answer may follow, which would mean that a refused Invoke had reached the device
    // after all.
    EXPECT_EQ(Take(c, 1, 100), Texts{});
}

TEST_F(Handlers, InvokeParametersReachTheDeviceAndComeBackInTheClientsEncoding) {
    Device("Door", {}, {{"action.Echo.echo", 1}});
    VELTClient* c = Client();
    // With 100 characters this text comes back as a Param element, while the short Tarjeta stays
    // an attribute of the Response.
    const std::string longText(100, 'L');
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    // The client chooses MIME, but the Invoke below declares its own data as HEXA. Only with two
    // different encodings does the test show that the data is decoded on the way in and encoded
    // anew on the way out.
    ASSERT_EQ(Ask(c, "<Select BinaryEncoding='MIME'/>"),
              Texts{"<GenericResponse Valid='true' ErrorCode='0'><BinaryEncoding "
                    "Accepted='MIME'/></GenericResponse>"});
    // The hex text 00ABFF stands for the bytes 00, AB and FF, which are AKv/ in base64. The
    // leading zero byte shows that binary data is not cut at a NUL, and the quote in Tarjeta is
    // unescaped and escaped again.
    EXPECT_EQ(Ask(c, "<Invoke DeviceId='100' Action='Echo' Tarjeta='O&apos;12' Texto='" + longText +
                         "'><Params BinaryEncoding='HEXA'>\n <Param Name='Data'>00ABFF</Param>\n"
                         "</Params></Invoke>"),
              Texts{"<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                    "Action='Echo' Tarjeta='O&apos;12' ><Params BinaryEncoding='MIME'><Param "
                    "Name='Texto' Type='TEXT'>" +
                    longText +
                    "</Param><Param Name='Data' Type='BINARY'>AKv/</Param></Params></Response>"
                    "</GenericResponse>"});
}

TEST_F(Handlers, InvokeDropsQueuedEventsButNotQueuedReplies) {
    Device("Door");
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    // Send without Take leaves the reply in the client's queue, where the Invoke finds it together
    // with the event added next.
    Send(c, "<Unregister DeviceId='100'/>");  // reply queued, not sent yet
    c->EnqueueEvent("<Event DeviceId='100' Event='OLD'/>");
    // Two texts are awaited: the queued Unregister reply and the device's refusal. The OLD event
    // must not be among them. The extra parentheses are needed because the macro would otherwise
    // split its arguments at the comma inside the braces.
    EXPECT_EQ(Ask(c, "<Invoke DeviceId='100' Action='Unknown'/>", 2),
              (Texts{Reply(0, 100), Response("100", "Unknown", 1005)}));
}

// The DONE event arrives long before the delay is over, so it serves as the sign that the action
// has started. The Release then has to cancel the action, drop the subscription and clear the
// owner.
TEST_F(Handlers, ReleaseCancelsTheRunningRequestAndDropsTheSubscription) {
    // An action of a minute: only the cancel makes the device idle within the wait.
    VELTDriver* d = Device("Door", {{"action.Slow.event", "DONE"}}, {{"action.Slow.delay", 60000}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    ASSERT_EQ(Ask(c, "<Register DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(c, "<Invoke DeviceId='100' Action='Slow'/>");
    EXPECT_EQ(Take(c, 1), Texts{"<Event DeviceId='100' Event='DONE'/>"});  // the device is at work
    EXPECT_EQ(Ask(c, "<Release DeviceId='100'/>"), Texts{Reply(0, 100)});
    EXPECT_FALSE(c->HasSubscription(100));
    EXPECT_EQ(d->GetOwner(), nullptr);
    ASSERT_TRUE(Idle(d, 30000));          // cancelled long before the minute is up
    EXPECT_EQ(Take(c, 1, 400), Texts{});  // cancelled: the device gives no answer
}

TEST_F(Handlers, ResponseOfAReleasedRequestStillReachesItsClient) {
    // With cancelable set to 0 the action runs to its end despite the Release, so there is a
    // response for a client that no longer owns the device.
    VELTDriver* d = Device("Door", {}, {{"action.Slow.delay", 200}, {"action.Slow.cancelable", 0}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(c, "<Invoke DeviceId='100' Action='Slow'/>");
    // The Release must meet an action already under way, not a request that is still waiting to be
    // taken.
    ASSERT_TRUE(Working(d));
    EXPECT_EQ(Ask(c, "<Release DeviceId='100'/>"), Texts{Reply(0, 100)});
    // The answer goes to the client that sent the Invoke, whether or not it still holds the
    // device.
    EXPECT_EQ(Take(c, 1), Texts{Response("100", "Slow")});
    EXPECT_TRUE(Idle(d));
}

TEST_F(Handlers, LinkReleaseLeavesTheLocalOwnersRequestRunning) {
    // One second leaves time for the link's Request and Release while the local client's action is
    // still running.
    VELTDriver* d = Device("Door", {}, {{"action.Slow.delay", 1000}});
    VELTClient* local = Client();
    VELTClient* link = Client(true);
    ASSERT_EQ(Ask(local, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(local, "<Invoke DeviceId='100' Action='Slow'/>");
    ASSERT_TRUE(Working(d));
    EXPECT_EQ(Ask(link, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    EXPECT_EQ(Ask(link, "<Release DeviceId='100'/>"), Texts{Reply(0, 100)});
    // A normal response with code 0 shows that the link gave up only its own share and cancelled
    // nothing.
    EXPECT_EQ(Take(local, 1), Texts{Response("100", "Slow")});
}

TEST_F(Handlers, AbortCancelsTheOwnersRequest) {
    // An action of a minute: only the cancel makes the device idle within the wait.
    VELTDriver* d = Device("Door", {}, {{"action.Slow.delay", 60000}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(c, "<Invoke DeviceId='100' Action='Slow'/>");
    ASSERT_TRUE(Working(d));
    // The Abort is answered at once with its own reply, and the cancelled Invoke gets none, as the
    // empty Take below confirms.
    EXPECT_EQ(Ask(c, "<Abort DeviceId='100'/>"), Texts{Reply(0, 100)});
    ASSERT_TRUE(Idle(d, 30000));  // cancelled long before the minute is up
    EXPECT_EQ(Take(c, 1, 400), Texts{});
    EXPECT_EQ(Ask(c, "<Abort DeviceId='555'/>"), Texts{Reply(1000, 555)});
}

TEST_F(Handlers, StatusAndDescriptionInTheThreeOwnershipCases) {
    Device("Door");
    // Host and port differ between the two local clients, so the ClientIP in the replies to the
    // other client clearly names the owner.
    VELTClient* owner = Client(false, 20, 50000);
    VELTClient* other = Client(false, 21, 50001);
    VELTClient* link = Client(true);
    // The status of an idle device, which only those who hold it together with or as the local
    // owner get to see.
    const std::string ownStatus =
        "<Status Value='Ready' LastError='0' Pending='0' Waiting='0' Cancel='0'/>";
    const std::string status = "<Status DeviceId='100'/>";
    const std::string describe = "<GetErrorDescription DeviceId='100' ErrorCode='1008'/>";
    auto wrapped = [](const std::string& body) { return BuildGenericResponse(0, body, 100); };
    // The rows move from a free device, through one held by the link alone, to one held by a local
    // client. The link alone is still told "Not Requested"; once the local owner joins, the same
    // question gives it the full status. A third client learns only who holds the device.
    struct Step {
        VELTClient* who;
        std::string message;
        std::string reply;
    } steps[] = {
        {owner, status, wrapped("<Status Value='Not Requested'/>")},
        {owner, describe, wrapped("<Description Value='Not Requested'/>")},
        {link, "<Request DeviceId='100'/>", Reply(0, 100)},
        {link, status, wrapped("<Status Value='Not Requested'/>")},  // the link alone
        {owner, "<Request DeviceId='100'/>", Reply(0, 100)},
        {owner, status,
         "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'>" + ownStatus +
             "</GenericResponse>"},
        {owner, describe, wrapped("<Description Value='Scripted device: No card found.'/>")},
        {link, status, wrapped(ownStatus)},  // shares the device with the local owner
        {other, status,
         "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Status "
         "Value='Requested' ClientIP='192.0.2.20:50000'/></GenericResponse>"},
        {other, describe, wrapped("<Description Value='Requested' ClientIP='192.0.2.20:50000'/>")},
        {other, "<Status DeviceId='555'/>", Reply(1000, 555)},
        {other, "<GetErrorDescription DeviceId='555'/>", Reply(1000, 555)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        EXPECT_EQ(Ask(s.who, s.message), Texts{s.reply});
    }
}

TEST_F(Handlers, SelectChoosesEncodingAndKeepConnection) {
    VELTClient* c = Client();
    const std::string mime = BuildGenericResponse(0, "<BinaryEncoding Accepted='MIME'/>", -1);
    const std::string hexa = BuildGenericResponse(0, "<BinaryEncoding Accepted='HEXA'/>", -1);
    // A row without KeepConnection leaves that setting as it was, and any listed encoding name is
    // found even inside a longer text, as x-MIME-y shows. When both are offered, MIME is taken.
    // KeepConnection='7' counts as on, just like 1.
    struct Step {
        std::string message;
        std::string reply;
        int encoding;
        bool keep;
    } steps[] = {
        {"<Select BinaryEncoding='MIME,HEXA' KeepConnection='1'/>", mime, ENC_MIME, true},
        {"<Select BinaryEncoding='HEXA'/>", hexa, ENC_HEXA, true},
        {"<Select BinaryEncoding='x-MIME-y' KeepConnection='0'/>", mime, ENC_MIME, false},
        {"<Select BinaryEncoding='BASE64'/>",
         "<GenericResponse Valid='false' ErrorCode='1007'><Message>Encoder not "
         "available.</Message></GenericResponse>",
         ENC_MIME, false},
        {"<Select BinaryEncoding='' KeepConnection='7'/>",
         "<GenericResponse Valid='true' ErrorCode='0' />", ENC_MIME, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message);
        EXPECT_EQ(Ask(c, s.message), Texts{s.reply});
        // The client's state is checked after refusals too: BASE64 gets 1007 and must leave MIME
        // and the switched-off KeepConnection of the row before.
        EXPECT_EQ(c->GetEncoding(), s.encoding);
        EXPECT_EQ(c->GetKeepConnection(), s.keep);
    }
}

TEST_F(Handlers, UnknownElementsAndPolicyRequest) {
    VELTClient* c = Client();
    const std::string unknown =
        "<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown "
        "command.</Message></GenericResponse>";
    // The reply carries no DeviceId although the message names one. The lower-case invoke fares
    // the same, so element names are case-sensitive.
    EXPECT_EQ(Ask(c, "<Hello DeviceId='100'/>"), Texts{unknown});
    EXPECT_EQ(Ask(c, "<invoke DeviceId='100' Action='Read'/>"), Texts{unknown});
    Texts policy = Ask(c, "<policy-file-request/>");
    // This has to stop the test on a wrong count, because the lines below index the first text.
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0], BuildPolicyDocument());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. It checks the wording itself, which the comparison with the builder's own output
    // cannot do.
    EXPECT_EQ(policy[0].rfind("<?xml version='1.0'?><!DOCTYPE cross-domain-policy", 0), 0u);
}

TEST_F(Handlers, MalformedMessageKeepsWhatCameBeforeTheFault) {
    VELTDriver* first = Device("First", {{"action.Read.params", "Card=1"}});
    VELTDriver* second = Device("Second");
    VELTClient* c = Client();
    // A message may have only one root element, so the second Request is the fault. The first was
    // complete by then and has been carried out, hence one reply and an owner for device 100 only.
    EXPECT_EQ(Ask(c, "<Request DeviceId='100'/><Request DeviceId='101'/>"), Texts{Reply(0, 100)});
    EXPECT_EQ(first->GetOwner(), c);
    EXPECT_EQ(second->GetOwner(), nullptr);
    // An Invoke whose element never closes is not carried out.
    Send(c, "<Invoke DeviceId='100' Action='Read'><Params>");
    EXPECT_EQ(Take(c, 1, 200), Texts{});
    // Neither side may be left waiting: the client expects no answer and the device holds no
    // request.
    EXPECT_FALSE(c->IsPending(first));
    EXPECT_EQ(StatusValue(first, "Pending"), "0");
    // The next message is handled as usual.
    EXPECT_EQ(Ask(c, "<Request DeviceId='101'/>"), Texts{Reply(0, 101)});
}

// A device's response reaches only the client whose Invoke it answers.
TEST_F(Handlers, UncollectedResponseOfAnEarlierClientIsDiscarded) {
    // The two actions return different Who values, so the answer itself tells whose Invoke it
    // belongs to.
    VELTDriver* d =
        Device("Door", {{"action.Mine.params", "Who=A"}, {"action.Yours.params", "Who=B"}});
    VELTClient* a = Client(false, 20);
    VELTClient* b = Client(false, 21);
    ASSERT_EQ(Ask(a, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(a, "<Invoke DeviceId='100' Action='Mine'/>");
    // Waiting on the device alone collects nothing. For the same reason the Release below goes out
    // with Send, as Ask would fetch A's answer too early.
    ASSERT_TRUE(Idle(d));  // A's answer waits in the device, not collected
    Send(a, "<Release DeviceId='100'/>");
    ASSERT_EQ(Ask(b, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(b, "<Invoke DeviceId='100' Action='Yours'/>");
    // B's Invoke makes the device drop A's old answer, and A must then no longer count as waiting
    // for it.
    EXPECT_FALSE(a->IsPending(d));
    EXPECT_EQ(Take(b), Texts{"<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                             "Action='Yours' Who='B' /></GenericResponse>"});
    EXPECT_EQ(Take(b, 1, 100), Texts{});
    // Asking for two texts makes the call wait the full 100 ms, so a second one would be noticed.
    EXPECT_EQ(Take(a, 2, 100), Texts{Reply(0, 100)});  // the Release reply only
}

TEST_F(Handlers, InvokersOwnUncollectedResponseComesFirst) {
    // Unlike the case above, both Invokes come from the same client, so its first answer must be
    // delivered and not discarded.
    VELTDriver* d = Device("Door", {{"action.One.params", "N=1"}, {"action.Two.params", "N=2"}});
    VELTClient* c = Client();
    ASSERT_EQ(Ask(c, "<Request DeviceId='100'/>"), Texts{Reply(0, 100)});
    Send(c, "<Invoke DeviceId='100' Action='One'/>");
    // The first action has to be finished before the second Invoke, with its answer still lying
    // uncollected in the device.
    ASSERT_TRUE(Idle(d));
    Send(c, "<Invoke DeviceId='100' Action='Two'/>");
    // The order counts as well: the answer to One has to come before the answer to Two.
    EXPECT_EQ(Take(c, 2),
              (Texts{"<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                     "Action='One' N='1' /></GenericResponse>",
                     "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                     "Action='Two' N='2' /></GenericResponse>"}));
}

}  // namespace
}  // namespace requests_test
