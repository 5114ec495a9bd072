// Mrzline through the real server: veltdriver runs in a session of its own (as the service
// does) with two MRZ readers simulated behind COM2 and COM3 of a ports folder, and a client
// talks to it over TCP on 127.0.0.1. Every message the server sends must be well-formed XML.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "mrz_bench.h"
#include "server_fixture.h"
#include "xml_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

// The longest wait for a reply and for the polling helpers below. They return as soon as they have
// what they want, so only a failure takes this long.
const int kReplyMs = 15000;

// The session and the controlling terminal (0: none) of a process, from /proc/<pid>/stat.
bool SessionAndTerminal(pid_t pid, long& session, long& terminal) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name of the process stands in parentheses and may itself hold blanks or a ')', so the
    // fields are counted from the last ')'. A process that is gone gives no text, hence no ')' and
    // false.
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return false;
    std::istringstream fields(stat.substr(name + 1));
    std::string state;
    long parent = 0, group = 0;
    // After the name come the state, the parent, the process group, the session and the terminal.
    // If one of them can't be read the stream fails and the result is false.
    return static_cast<bool>(fields >> state >> parent >> group >> session >> terminal);
}

// Starts a server with two devices for each test and waits until both are listed, so a test begins
// with both readers being read and their ids known.
class MrzlineE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bench.Ready());
        first = bench.Add(2);
        second = bench.Add(3);
        ASSERT_TRUE(first && second);
        // The second reader wraps its zones in single bytes and ends its lines differently. These
        // bytes must agree with the STX and ETX given to Mrzline2 below, or its documents would
        // not be recognised.
        second->Format().start = "\x02";
        second->Format().end = "\x03";
        second->Format().lineEnd = mrz_sim::LineEnd::DLE;
        // A session leader without a terminal is the one process that can gain a controlling
        // terminal by opening a port, so the terminal check in the first test needs this.
        server.SetOwnSession(true);
        server.SetEnv("VELT_PORTS", bench.Ports());
        server.SetEnv("VELT_TIME_SCALE", "0.05");
        server.AddDevice("Mrzline1", PluginPath("mrzline"), {{"Puerto", 2}});
        server.AddDevice("Mrzline2", PluginPath("mrzline"),
                         {{"Puerto", 3}, {"STX", std::string("2")}, {"ETX", std::string("3")}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        // A device is listed only while its reader works, so this also waits for the plug-in to
        // open its port.
        ASSERT_TRUE(WaitListed(client, "Mrzline1", true));
        ASSERT_TRUE(WaitListed(client, "Mrzline2", true));
        ids = velt_e2e::DeviceIds(Ask(client, "<Disco/>"));
        id1 = ids["Mrzline1"];
        id2 = ids["Mrzline2"];
    }

    // Every message the test receives is checked.
    static bool WellFormed(const std::string& message) {
        // The check is an EXPECT, so a malformed message fails the test but the helpers go on and
        // the test can show what else went wrong.
        std::string element, problem;
        const bool ok = WellFormedLatin1(message, element, problem);
        EXPECT_TRUE(ok) << problem << ": " << message;
        return ok;
    }
    static std::string Ask(TestClient& c, const std::string& message) {
        // When no reply comes, the text used in its place is not well-formed XML, as its attribute
        // has no value. It also differs from each reply the tests look for.
        const std::string reply = c.Ask(message, kReplyMs).value_or("<no reply/>");
        WellFormed(reply);
        return reply;
    }
    // The next message containing the text (messages before it are checked as well).
    static std::string ReceiveContaining(TestClient& c, const std::string& text) {
        const auto until = Clock::now() + std::chrono::milliseconds(kReplyMs);
        while (Clock::now() < until) {
            // Waits in steps of a second so that the deadline is looked at again. Messages without
            // the text are checked and then dropped, so a test must ask for events in the order in
            // which they arrive.
            auto message = c.Receive(1000);
            if (!message) continue;
            WellFormed(*message);
            if (message->find(text) != std::string::npos) return *message;
        }
        return "<nothing/>";
    }
    // Disco lists the device (or not) within the time.
    static bool WaitListed(TestClient& c, const std::string& name, bool listed) {
        const auto until = Clock::now() + std::chrono::milliseconds(kReplyMs);
        // Asks at least once, and goes on asking until the answer agrees with what is wanted, be
        // it listed or gone.
        do {
            const bool there = Ask(c, "<Disco/>").find("Name='" + name + "'") != std::string::npos;
            if (there == listed) return true;
        } while (Clock::now() < until);
        return false;
    }
    // Compared as a whole, so the two blanks after the element name matter.
    std::string Ok(const std::string& id) {
        return "<GenericResponse  DeviceId='" + id + "' Valid='true' ErrorCode='0' />";
    }
    // A client must request the device and then register for its events before a document is
    // presented, or the event has no owner to go to.
    void Own(TestClient& c, const std::string& id) {
        EXPECT_EQ(velt_e2e::RequestWhenReady(c, std::stoi(id)), Ok(id));
        EXPECT_EQ(Ask(c, "<Register DeviceId='" + id + "' Events=''/>"), Ok(id));
    }
    // Only the beginning of the message, left open so that callers can add the value and the body.
    // The closing quote after the name keeps a search for "_ERROR_" from finding "_ERROR_:".
    std::string Event(const std::string& id, const std::string& name) {
        return "<Event DeviceId='" + id + "' Event='" + name + "'";
    }

    // Declared before the server and so destroyed after it: the ports stay in place for as long as
    // the server may use them.
    mrz_test::MrzBench bench;
    mrz_sim::MrzReaderSim* first = nullptr;
    mrz_sim::MrzReaderSim* second = nullptr;
    ServerFixture server;
    TestClient client;
    std::map<std::string, std::string> ids;
    std::string id1, id2;
};

TEST_F(MrzlineE2E, DocumentsAndRawOutputReachTheOwner) {
    const std::string disco = Ask(client, "<Disco/>");
    EXPECT_NE(disco.find("Type='DocumentReader' Tech='ACCESS OCR 32x' Maker='ACCESS IS' "
                         "Operation='Event' Name='Mrzline1' DeviceId='" +
                         id1 + "'"),
              std::string::npos)
        << disco;
    Own(client, id1);
    EXPECT_NE(Ask(client, "<Status DeviceId='" + id1 + "'/>").find("<Status Value='Ready'/>"),
              std::string::npos);
    // The server leads its own session, and the readers' ports did not become its terminal.
    long session = -1, terminal = -1;
    ASSERT_TRUE(SessionAndTerminal(server.Pid(), session, terminal));
    EXPECT_EQ(session, server.Pid());
    EXPECT_EQ(terminal, 0);

    ASSERT_TRUE(first->Present(mrz_sim::SpecimenTD1()));
    // Compared as a whole message, to pin the order of the attributes and the envelope the server
    // puts around the body of the plug-in.
    EXPECT_EQ(ReceiveContaining(client, Event(id1, "DocumentReaded")),
              Event(id1, "DocumentReaded") +
                  " Value=''><Response DOC_IS_DNI='0' DOC_IS_PASSPORT='1' DNI_NUMBER='D23145890' "
                  "DNI_FIRSTNAME='ANNA MARIA' DNI_SURNAMES='ERIKSSON' DOC_NUMBER='' "
                  "NATIONALITY='UTO' BIRTHDATE='740812' EXPIRY='120415' SEX='F' "
                  "DOC_VALIDATED='1' ERROR_CODE='0'  ></Response></Event>");

    // Markup in the zone stays inside its attribute.
    mrz_sim::Document odd = mrz_sim::SpecimenTD3();
    odd.nationality = "D<<";
    odd.surnames = "O'HARA&SONS";
    // Bit 4 spoils the check behind error code 4, which the event must carry with
    // DOC_VALIDATED='0'.
    odd.spoil = 1u << 4;
    ASSERT_TRUE(first->Present(odd));
    const std::string passport = ReceiveContaining(client, Event(id1, "DocumentReaded"));
    EXPECT_NE(passport.find("DNI_SURNAMES='O&apos;HARA&amp;SONS' DOC_NUMBER='L898902C3' "
                            "NATIONALITY='D&lt;&lt;'"),
              std::string::npos)
        << passport;
    EXPECT_NE(passport.find("DOC_VALIDATED='0' ERROR_CODE='4'"), std::string::npos);

    // What is no zone: its text and its bytes.
    ASSERT_TRUE(first->Send("\x1C\x02<A&B>\x01\x03\x1D"));
    // Ten bytes were sent. The first two and the last three are control bytes and become '?', and
    // the markup between them is escaped once, not a second time by the server.
    EXPECT_EQ(ReceiveContaining(client, Event(id1, "_ERROR_") + " Value"),
              Event(id1, "_ERROR_") +
                  " Value='_INFO_DEVICE_OUTPUT_RAW'>??&lt;A&amp;B&gt;???"
                  "</Event>");
    // This event comes right after the text and gives the same ten bytes unchanged, the 1
    // included.
    EXPECT_EQ(ReceiveContaining(client, Event(id1, "_ERROR_:")),
              Event(id1, "_ERROR_:") +
                  " Value='_INFO_DEVICE_OUTPUT_BYTES'>28, 2, 60, 65, 38, 66, 62, 1, 3, 29, "
                  "</Event>");

    // An action is refused at once; documents go on arriving.
    const std::string refused =
        Ask(client, "<Invoke DeviceId='" + id1 + "' Action='ReadDocument'/>");
    EXPECT_EQ(velt_e2e::ErrorCodeOf(refused), 1005) << refused;
    EXPECT_NE(refused.find("Action='ReadDocument'"), std::string::npos) << refused;
    ASSERT_TRUE(first->Present(mrz_sim::SpanishCard()));
    EXPECT_NE(
        ReceiveContaining(client, Event(id1, "DocumentReaded")).find("DNI_NUMBER='12345678Z'"),
        std::string::npos);
    EXPECT_EQ(Ask(client, "<Release DeviceId='" + id1 + "'/>"), Ok(id1));
}

TEST_F(MrzlineE2E, TwoReadersEachToItsOwnDevice) {
    Own(client, id1);
    TestClient other(server.Port());
    ASSERT_TRUE(other.Connected());
    // Each device is owned through a connection of its own, so an event sent to the wrong owner
    // would show up on the other connection.
    Own(other, id2);

    ASSERT_TRUE(second->Present(mrz_sim::ChileanCard()));
    ASSERT_TRUE(first->Present(mrz_sim::SpanishCard()));
    EXPECT_NE(ReceiveContaining(other, Event(id2, "DocumentReaded")).find("DNI_NUMBER='12345678K'"),
              std::string::npos);
    EXPECT_NE(
        ReceiveContaining(client, Event(id1, "DocumentReaded")).find("DNI_NUMBER='12345678Z'"),
        std::string::npos);
    // Neither sees the other's.
    EXPECT_TRUE(client.Silent(300));
}

TEST_F(MrzlineE2E, APulledReaderLeavesDiscoAndComesBack) {
    Own(client, id1);
    ASSERT_TRUE(first->Present(mrz_sim::SpecimenTD1()));
    EXPECT_NE(ReceiveContaining(client, Event(id1, "DocumentReaded")), "<nothing/>");

    // Both cables pulled; the owner keeps Mrzline1, nobody owns Mrzline2.
    first->Unplug();
    second->Unplug();
    // A client that owns nothing watches the list, which shows that the devices are gone for
    // everyone and not just for the owner.
    TestClient other(server.Port());
    ASSERT_TRUE(other.Connected());
    EXPECT_TRUE(WaitListed(other, "Mrzline1", false));
    EXPECT_TRUE(WaitListed(other, "Mrzline2", false));
    EXPECT_TRUE(server.Running());  // the hang-up of its ports signals nothing to the server
    // The owner can still ask for the status of a device that is no longer listed, but registering
    // for it or requesting it is refused with 1011 until the reader is back.
    EXPECT_NE(Ask(client, "<Status DeviceId='" + id1 + "'/>").find("<Status Value='Error'/>"),
              std::string::npos);
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(client, "<Register DeviceId='" + id1 + "' Events=''/>")),
              1011);
    EXPECT_EQ(velt_e2e::ErrorCodeOf(Ask(other, "<Request DeviceId='" + id2 + "'/>")), 1011);

    // Put back: listed again, and the documents reach their owners.
    ASSERT_TRUE(first->Replug());
    ASSERT_TRUE(second->Replug());
    EXPECT_TRUE(WaitListed(other, "Mrzline1", true));
    EXPECT_TRUE(WaitListed(other, "Mrzline2", true));
    // Only Mrzline2 has to be requested, as nobody owned it. The first client kept Mrzline1
    // through the loss and gets its next document without asking again, and both ids are still the
    // ones from the start.
    Own(other, id2);
    ASSERT_TRUE(first->Present(mrz_sim::ChileanCard()));
    ASSERT_TRUE(second->Present(mrz_sim::SpecimenTD3()));
    EXPECT_NE(
        ReceiveContaining(client, Event(id1, "DocumentReaded")).find("DNI_NUMBER='12345678K'"),
        std::string::npos);
    EXPECT_NE(ReceiveContaining(other, Event(id2, "DocumentReaded")).find("DNI_NUMBER='L898902C3'"),
              std::string::npos);
    EXPECT_TRUE(server.Running());
}

}  // namespace
