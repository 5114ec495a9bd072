// The Wiegand reader plug-in as the server drives it, on a recording host, against a
// private pcscd with virtual proximity cards on its readers.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "atr_forms.h"
#include "pcsc_plugin_fixture.h"
#include "uid_card.h"
#include "wiegand_card.h"

namespace {

using namespace std::chrono_literals;
using velt_test::Response;
using velt_test::StatusValue;
using Texts = std::vector<std::string>;
using Settings = std::vector<std::pair<std::string, int>>;

// Facility 137 and card 291 in the 26-bit frame of five historical bytes.
const char kAtr[] = "3B050003120247";

// Every layout key the tests here set. Restart erases them all, so a key a case leaves out falls
// back to the plug-in's default.
const char* const kSettings[] = {"NBITS_TOTAL", "NBITS_CARD",    "NBITS_SYSTEM",
                                 "POSBIT_CARD", "POSBIT_SYSTEM", "SN_HEXADECIMAL"};

// Starts the device on a reader of the private pcscd and reads what it hands the recording host:
// answers, events, log lines and debug texts. A card stays on its reader across restarts, so one
// LayOn serves several settings.
class PulsarTest : public velt_test::PcscPluginTest {
  protected:
    PulsarTest() : PcscPluginTest("pulsar") {}

    // Starts the device with only these settings besides "NAME".
    DLLDriver* Restart(const Settings& settings, int slot = 0) {
        // The host keeps settings between starts. Without this, a case that sets only POSBIT_CARD
        // would still run with the NBITS_TOTAL of the case before it.
        for (const char* key : kSettings) host.Erase(kDevice, key);
        return StartDevice(settings, slot);
    }

    // Carries out one action and returns its answer. Events and log are cleared first, so what a
    // test compares afterwards belongs to this request alone. The checks are non-fatal: on a
    // timeout the unanswered response is still returned, and the caller's own checks run too.
    Response Read(const std::string& action) {
        host.ClearEvents();
        host.ClearLog();
        Response r = velt_test::Call(device, action, {}, 10000ms);
        EXPECT_TRUE(r.received) << action << " was not answered";
        EXPECT_EQ(action, r.action);
        return r;
    }
};

TEST_F(PulsarTest, DeviceTexts) {
    ASSERT_TRUE(StartDevice());
    EXPECT_EQ(Texts({"Type=CardReaderWriter", "Tech=Encodix", "Maker=Wiegand (OMNIKEY 5325 CL)",
                     "Operation=Command"}),
              DeviceTexts());
}

// The same card in both notations: 137 is 89 and 291 is 0123 in hexadecimal. The 16 card bits
// always give four hexadecimal digits, so CardSize is 4 there, while decimal drops the leading
// zero and gives 3.
TEST_F(PulsarTest, NumbersInDecimalOrHexadecimal) {
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(137, 291));
    // Ties the simulated card to the literal text, so a change in the simulator's frame builder
    // shows up here and not as a wrong number further down.
    ASSERT_EQ(kAtr, pcsc_sim::ToHex(pcsc_sim::WiegandAtr(pcsc_sim::Wiegand26(137, 291), 26, 5)));
    struct Case {
        Settings settings;
        const char* card;
        const char* size;
        const char* system;
    } cases[] = {{{}, "291", "3", "137"},
                 {{{"SN_HEXADECIMAL", 1}}, "0123", "4", "89"},
                 {{{"SN_HEXADECIMAL", 0}}, "291", "3", "137"}};
    // The first case sets nothing and must give the same as SN_HEXADECIMAL 0, which makes decimal
    // the default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        ASSERT_TRUE(Restart(c.settings));
        for (const char* action : {"ReadCard", "ReadAll"}) {
            Response r = Read(action);
            EXPECT_EQ(0, r.code);
            EXPECT_EQ(Texts({std::string("CardSN=") + c.card, std::string("CardSize=") + c.size,
                             std::string("Tarjeta=") + c.card, std::string("Sistema=") + c.system,
                             std::string("CARD_ATR=") + kAtr}),
                      ParamTexts(r));
            // CARD_PRESENT is sent twice, first with 1 and, after the Tag, with the ATR as its
            // value. The order is part of the check.
            EXPECT_EQ(Texts({"CARD_PRESENT=1", std::string("Tag=") + c.card,
                             std::string("CARD_PRESENT=") + kAtr}),
                      EventTexts());
            EXPECT_TRUE(host.LogLines().empty());
        }
    }
}

// A card lies on the reader, yet ReadDocument succeeds with no parameters and without even a
// CARD_PRESENT event. An action the plug-in does not carry out answers 1005.
TEST_F(PulsarTest, ReadDocumentFindsNothingToReport) {
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(137, 291));
    ASSERT_TRUE(StartDevice());
    Response r = Read("ReadDocument");
    EXPECT_EQ(0, r.code);
    EXPECT_TRUE(r.params.empty());
    EXPECT_TRUE(EventTexts().empty());
    EXPECT_EQ(1005, Read("WriteCard").code);
}

// The two readers hold different cards, so the number read tells which reader the device opened: 1
// for the first, 291 for the second.
TEST_F(PulsarTest, TheReaderNamedInTheSettings) {
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(1, 1));
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(137, 291), 1);
    ASSERT_TRUE(StartDevice({}, 1));
    Response r = Read("ReadCard");
    EXPECT_EQ(0, r.code);
    EXPECT_EQ("CardSN=291", ParamTexts(r).at(0));
    // A name that no reader has: the first reader.
    const std::string unknown = "Virtual PCD 00 07";
    // Restart has no parameter for a reader name, so its erasing is repeated here before the
    // direct start.
    for (const char* key : kSettings) host.Erase(kDevice, key);
    ASSERT_TRUE(StartDevice({}, 0, &unknown));
    r = Read("ReadCard");
    EXPECT_EQ("CardSN=1", ParamTexts(r).at(0));
}

// The number that ends a line is the refused NBITS_TOTAL or, for the two fields, position plus
// length. With the defaults of 16 card bits at 9 and 8 system bits at 1, POSBIT_CARD 20 gives 20 +
// 16 = 36, past the 32 data bits, and NBITS_SYSTEM -9 gives 1 - 9 = -8. The INT_MAX case gives
// 2147483663, so the sum has to be formed in more than 32 bits.
TEST_F(PulsarTest, FramesThatDoNotFitTheSettingsAnswer1006WithOneLogLine) {
    const std::string length =
        "Pulsar: ERROR: getProxData(): Lenght of data in the card is less than NBITS_TOTAL. "
        "Please review NBITS_TOTAL => ";
    const std::string card =
        "Pulsar: ERROR: definition of Num Card is out of bounds. Please revise POSBIT_CARD and "
        "NBITS_CARD => ";
    const std::string system =
        "Pulsar: ERROR: definition of Num System is out of bounds. Please revise POSBIT_SYSTEM "
        "and NBITS_SYSTEM => ";
    struct Case {
        Settings settings;
        std::string line;
    } cases[] = {
        {{{"NBITS_TOTAL", 40}}, length + "40"},
        {{{"NBITS_TOTAL", -3}}, length + "-3"},
        {{{"POSBIT_CARD", 20}}, card + "36"},
        {{{"NBITS_CARD", 61}, {"POSBIT_CARD", 0}}, card + "61"},
        {{{"NBITS_CARD", -1}}, card + "8"},
        {{{"POSBIT_CARD", INT_MAX}}, card + "2147483663"},
        {{{"POSBIT_SYSTEM", 30}}, system + "38"},
        {{{"NBITS_SYSTEM", -9}}, system + "-8"},
    };
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(137, 291));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(Restart(c.settings));
        Response r = Read("ReadCard");
        EXPECT_EQ(1006, r.code);
        EXPECT_TRUE(r.params.empty());
        // The card is still reported as present, but no Tag follows, because no number was cut
        // out.
        EXPECT_EQ(Texts({"CARD_PRESENT=1"}), EventTexts());
        EXPECT_EQ(Texts({c.line}), host.LogLines());
    }
}

// In the first log text the number is the length of the ATR in hexadecimal characters, 40 for 20
// bytes. In the second it is the default NBITS_TOTAL: after the leading 00 only 12 34 remain, 16
// bits against 26.
TEST_F(PulsarTest, CardsWithoutAFrame) {
    struct Case {
        pcsc_sim::Bytes atr;
        Texts log;
    } cases[] = {
        // Interface bytes: not the form that carries a frame.
        {pcsc_sim::StorageCardAtr(0x03, 0x0001),
         {"Pulsar: ERROR: Number of PROX data bytes as string doesnt match ATR len =>40"}},
        // Fewer data bits than the frame.
        {pcsc_sim::HistoricalAtr({0x00, 0x12, 0x34}),
         {"Pulsar: ERROR: getProxData(): Lenght of data in the card is less than NBITS_TOTAL. "
          "Please review NBITS_TOTAL => 26"}},
    };
    LayOn(std::make_shared<pcsc_sim::WiegandCard>(137, 291));
    ASSERT_TRUE(StartDevice());
    for (const Case& c : cases) {
        // Counted before the card is taken off, so the wait below is met by a new removal and not
        // by one already recorded.
        size_t removals = CountEvents("CARD_PRESENT", "0");
        TakeOff();
        ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", removals + 1));
        LayOn(std::make_shared<pcsc_sim::WiegandCard>(c.atr));
        // The device must have noticed the new card before the read, or the request could still
        // meet an empty reader.
        ASSERT_TRUE(WaitStatus("TarjetaON", "1"));
        Response r = Read("ReadCard");
        EXPECT_EQ(1006, r.code);
        EXPECT_EQ(Texts({"CARD_PRESENT=1"}), EventTexts());
        EXPECT_EQ(c.log, host.LogLines());
    }
}

// Each poll of the empty reader sends one CARD_PRESENT=0 and writes one debug line, hence nine of
// both. The failed read leaves the device in Ready, able to take the next request.
TEST_F(PulsarTest, EmptyReaderAnswers1006AfterNinePolls) {
    ASSERT_TRUE(StartDevice());
    EXPECT_TRUE(device->Ready());
    Response r = Read("ReadCard");
    EXPECT_EQ(1006, r.code);
    EXPECT_EQ(Texts(9, "CARD_PRESENT=0"), EventTexts());
    EXPECT_EQ("Ready", StatusValue(device, "Value"));
    // The debug texts name the plug-in.
    const Texts reading(9, "Pulsar::process() :  ST_READING_CARD or ST_READING_DOCUMENT...");
    // The first two lines come from before the request: Read clears events and log lines, not the
    // debug texts.
    Texts expected = {velt_test::PrivatePcscd::ReaderName(0) +
                          " - Pulsar::AutoScan(): ret TRUE : status = ST_READY",
                      "Pulsar::Ready()"};
    expected.insert(expected.end(), reading.begin(), reading.end());
    EXPECT_EQ(expected, DebugLines());
}

}  // namespace
