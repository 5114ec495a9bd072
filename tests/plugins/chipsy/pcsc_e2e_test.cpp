// The PC/SC plug-ins through the real server: veltdriver runs in the test's private
// namespace with a Chipsy and a Pulsar device on the private pcscd's two readers (named
// with "'", "&" and "<"), and a client talks to it over TCP on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "atr_forms.h"
#include "card_slot.h"
#include "identity_card.h"
#include "private_pcscd.h"
#include "server_fixture.h"
#include "wiegand_card.h"
#include "xml_check.h"

namespace {

using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;
using velt_test::PrivatePcscd;

constexpr int kChipsy = 100;
constexpr int kPulsar = 101;
const char kReaders[] = "Desk 'A' & <B>";

std::string Unescape(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& e : kEntities) {
            if (text.compare(i, strlen(e.first), e.first) == 0) {
                out += e.second;
                i += strlen(e.first);
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The value of a field of a reply, as a client's XML parser would see it: an attribute
// name='...' or the content of a TEXT Param of that name. "<none>" when it is not there.
std::string Field(const std::string& reply, const std::string& name) {
    std::smatch m;
    if (std::regex_search(reply, m, std::regex(" " + name + "='([^']*)'")))
        return Unescape(m[1].str());
    if (std::regex_search(reply, m,
                          std::regex("<Param Name='" + name + "' Type='TEXT'>([^<]*)</Param>")))
        return Unescape(m[1].str());
    return "<none>";
}

// The value of the event of that name among the messages ("<none>" when it is not there).
std::string EventValue(const std::vector<std::string>& messages, const std::string& name) {
    for (const std::string& m : messages)
        if (m.find("<Event ") == 0 && m.find(" Event='" + name + "'") != std::string::npos)
            return Field(m, "Value");
    return "<none>";
}

class PcscServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_PCSCD();
        ASSERT_TRUE(pcscd.Start());
        // Pulsar on the first reader, Chipsy on the second: Chipsy reads its card only when
        // its reader's name is found as configured.
        server.AddDevice("Pulsar1", PluginPath("pulsar"),
                         {{"ID", kPulsar}, {"NAME", pcscd.SlotName(0)}});
        server.AddDevice("Chipsy1", PluginPath("chipsy"),
                         {{"ID", kChipsy}, {"NAME", pcscd.SlotName(1)}});
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
    }

    void TearDown() override {
        if (server.Running()) {
            EXPECT_EQ(0, server.Stop()) << server.Stderr();
        }
    }

    // Sends the message and returns its answer, which starts with the head; events of
    // devices taken before, which may arrive first, are passed over.
    std::string Answer(const std::string& message, const std::string& head = "<GenericResponse") {
        EXPECT_TRUE(client.Send(message));
        return client.ReceiveContaining(head).value_or("");
    }

    // Takes the device with all its events.
    void Take(int id) {
        const std::string device = "DeviceId='" + std::to_string(id) + "'";
        std::string reply;
        for (int attempt = 0; attempt < 500; ++attempt) {  // 1011 until the device has started
            reply = Answer("<Request " + device + "/>");
            if (velt_e2e::ErrorCodeOf(reply) != 1011) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(std::string::npos, reply.find("ErrorCode='0'")) << reply;
        ASSERT_NE(std::string::npos,
                  Answer("<Register " + device + " Events=''/>").find("ErrorCode='0'"));
    }

    // Sends the Invoke and receives everything up to its answer; each message must be one
    // well-formed document. The answer is the last one.
    std::vector<std::string> Invoke(int id, const std::string& action) {
        std::vector<std::string> messages;
        EXPECT_TRUE(
            client.Send("<Invoke DeviceId='" + std::to_string(id) + "' Action='" + action + "'/>"));
        for (int i = 0; i < 100; ++i) {
            std::optional<std::string> m = client.Receive(15000);
            if (!m) break;
            std::string element, problem;
            EXPECT_TRUE(WellFormedLatin1(*m, element, problem)) << problem << ": " << *m;
            messages.push_back(*m);
            if (element == "GenericResponse") return messages;
        }
        ADD_FAILURE() << action << " was not answered";
        return messages;
    }

    PrivatePcscd pcscd{true, kReaders};
    pcsc_sim::CardSlot slot0{PrivatePcscd::Port(0)};
    pcsc_sim::CardSlot slot1{PrivatePcscd::Port(1)};
    ServerFixture server;
    TestClient client;
};

TEST_F(PcscServerTest, DiscoListsBothReaders) {
    // Disco lists a device once it has opened its reader.
    ASSERT_NO_FATAL_FAILURE(Take(kChipsy));
    ASSERT_NO_FATAL_FAILURE(Take(kPulsar));
    std::optional<std::string> disco = Answer("<Disco/>", "<Disco>");
    ASSERT_FALSE(disco->empty());
    std::string element, problem;
    EXPECT_TRUE(WellFormedLatin1(*disco, element, problem)) << problem;
    auto ids = velt_e2e::DeviceIds(*disco);
    EXPECT_EQ("100", ids["Chipsy1"]);
    EXPECT_EQ("101", ids["Pulsar1"]);
    EXPECT_NE(std::string::npos, disco->find("Type='CardReaderWriter|DocumentReader' Tech='PCSC' "
                                             "Maker='SmartCardDevice' Operation='Command'"));
    EXPECT_NE(std::string::npos, disco->find("Type='CardReaderWriter' Tech='Encodix' "
                                             "Maker='Wiegand (OMNIKEY 5325 CL)' "
                                             "Operation='Command'"));
}

TEST_F(PcscServerTest, IdentityCardNamesWithMarkupCharactersArriveIntact) {
    struct Case {
        const char* name;
        std::string surnames;
        std::string firstName;
        std::string number;
        std::string document;
    } cases[] = {
        {"short", "D'ARC & <CO>", "JUANA", "1234'&<Z", "A&B<C'D>"},
        {"long surnames", "O'BRIEN & <SMITH> DE LA FUENTE Y GARCIA-MONTENEGRO DEL CASTILLO REAL",
         "ANA & MARIA", "99999999R", "XYZ123456"},
        {"long first name", "O'NEIL & <X>", "ANA & <MARIA> D'" + std::string(50, 'M'), "1", "Z"},
    };
    ASSERT_NO_FATAL_FAILURE(Take(kChipsy));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcsc_sim::IdentityCardOptions options;
        options.shortIssuer = true;
        options.number = c.number;
        options.commonName = c.surnames + ", " + c.firstName + " (AUTENTICACION)";
        options.documentNumber = c.document;
        ASSERT_TRUE(slot1.Insert(std::make_shared<pcsc_sim::IdentityCard>(options)));
        ASSERT_TRUE(pcscd.WaitCard(1, true));

        std::vector<std::string> messages = Invoke(kChipsy, "ReadAll");
        ASSERT_FALSE(messages.empty());
        const std::string& reply = messages.back();
        EXPECT_NE(std::string::npos,
                  reply.find("<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='100' "
                             "Action='ReadAll' "));
        EXPECT_EQ("1", Field(reply, "DOC_IS_DNI"));
        EXPECT_EQ("0", Field(reply, "DOC_IS_PASSPORT"));
        EXPECT_EQ(c.number, Field(reply, "DNI_NUMBER"));
        EXPECT_EQ(c.surnames, Field(reply, "DNI_SURNAMES"));
        EXPECT_EQ(c.firstName, Field(reply, "DNI_FIRSTNAME"));
        EXPECT_EQ(c.document, Field(reply, "DOC_NUMBER"));
        EXPECT_EQ(pcsc_sim::ToHex(pcsc_sim::IdentityCardAtr()), Field(reply, "CARD_ATR"));
        EXPECT_EQ(c.surnames, EventValue(messages, "DNI_SURNAMES"));
        EXPECT_EQ(c.firstName, EventValue(messages, "DNI_FIRSTNAME"));
        EXPECT_EQ(c.document, EventValue(messages, "DOC_NUMBER"));

        slot1.Remove();
        ASSERT_TRUE(pcscd.WaitCard(1, false));
    }
}

TEST_F(PcscServerTest, PulsarReadsTheWiegandNumbers) {
    ASSERT_TRUE(slot0.Insert(std::make_shared<pcsc_sim::WiegandCard>(137, 291)));
    ASSERT_TRUE(pcscd.WaitCard(0, true));
    ASSERT_NO_FATAL_FAILURE(Take(kPulsar));
    std::vector<std::string> messages = Invoke(kPulsar, "ReadCard");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(
        "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='101' Action='ReadCard' "
        "CardSN='291' CardSize='3' Tarjeta='291' Sistema='137' CARD_ATR='3B050003120247' "
        "/></GenericResponse>",
        messages.back());
    EXPECT_EQ("291", EventValue(messages, "Tag"));
}

TEST_F(PcscServerTest, SigtermDuringAReadStopsTheServer) {
    ASSERT_NO_FATAL_FAILURE(Take(kChipsy));
    ASSERT_TRUE(client.Send("<Invoke DeviceId='100' Action='ReadCard'/>"));
    // The read is under way: its first poll found no card.
    ASSERT_TRUE(client.ReceiveContaining("Event='CARD_PRESENT' Value='0'", 10000));
    EXPECT_EQ(0, server.Stop(SIGTERM, 10000)) << server.Stderr();
    EXPECT_LT(server.StopOwnMillis(), 10000);
}

}  // namespace
