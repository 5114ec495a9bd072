// The PC/SC card reader plug-in as the server drives it, on a recording host, against a
// private pcscd with virtual cards on its readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "atr_forms.h"
#include "identity_card.h"
#include "pcsc_plugin_fixture.h"
#include "uid_card.h"

namespace {

using namespace std::chrono_literals;
using pcsc_sim::FromHex;
using pcsc_sim::IdentityCard;
using pcsc_sim::IdentityCardOptions;
using pcsc_sim::UidCard;
using velt_test::Call;
using velt_test::Collect;
using velt_test::Invoke;
using velt_test::PrivatePcscd;
using velt_test::Response;
using velt_test::StatusValue;
using Texts = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off, so a lower bound on this value is never met by rounding
// up.
long long Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Ten historical bytes: the card carries a "PROX_DATA" code.
const char kProxAtr[] = "3B0A000123456789ABCDEF01";

// Each call builds a card of its own, so a test can lay a fresh one on after another has been
// taken off. The number expected for it is the UID read with its lowest byte first: 04 A2 3B 1C
// becomes 0x1C3BA204, which is 473670148.
std::shared_ptr<UidCard> ProxCard() {
    return std::make_shared<UidCard>(FromHex(kProxAtr), FromHex("04A23B1C"));
}

std::string Hex(const pcsc_sim::Bytes& bytes) {
    return pcsc_sim::ToHex(bytes);
}

class ChipsyTest : public velt_test::PcscPluginTest {
  protected:
    ChipsyTest() : PcscPluginTest("chipsy") {}

    // Calls the action; its answer must come.
    Response Read(const std::string& action) {
        // The checks below are EXPECTs because an ASSERT cannot be used in a function that returns
        // a value; a test goes on with whatever response came. Comparing the action catches an
        // answer that belongs to an earlier request.
        Response r = Call(device, action, {}, 10000ms);
        EXPECT_TRUE(r.received) << action << " was not answered";
        EXPECT_EQ(action, r.action);
        return r;
    }

    // Swaps the card on reader 0 while the device idles: its removal is seen, then the new one.
    void Swap(std::shared_ptr<pcsc_sim::Card> card) {
        // The count is taken before the card goes, so that a removal event already on the host is
        // not mistaken for this one.
        size_t removals = CountEvents("CARD_PRESENT", "0");
        TakeOff();
        // Without this wait the device could miss the short gap between two cards. A failed ASSERT
        // leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", removals + 1));
        LayOn(std::move(card));
        // Laying a card on an idle device is followed through the status. The events are cleared
        // after it, so the next read starts with an empty list.
        ASSERT_TRUE(WaitStatus("TarjetaON", "1"));
        host.ClearEvents();
    }
};

TEST_F(ChipsyTest, DeviceTextsAndStatus) {
    // The card is on the reader before the device starts, so TarjetaON is expected to be 1 with no
    // wait for a change.
    LayOn(ProxCard());
    ASSERT_TRUE(StartDevice());
    EXPECT_EQ(Texts({"Type=CardReaderWriter|DocumentReader", "Tech=PCSC", "Maker=SmartCardDevice",
                     "Operation=Command"}),
              DeviceTexts());
    EXPECT_EQ("Ready", StatusValue(device, "Value"));
    EXPECT_EQ("1", StatusValue(device, "TarjetaON"));
    EXPECT_TRUE(device->Ready());
}

TEST_F(ChipsyTest, CardsReportTheirDataInOrder) {
    const pcsc_sim::Bytes storage = pcsc_sim::StorageCardAtr(0x03, 0x0001);
    // The two lists differ on purpose. CARD_PRESENT comes twice as an event, first with 1 and then
    // with the ATR, while the response has the ATR once as CARD_ATR. The number is Tag in the
    // event and CardSN in the response, CardSize is its count of decimal digits (2826 gives 4),
    // and the card name is told by event only.
    struct Case {
        const char* name;
        std::shared_ptr<pcsc_sim::Card> card;
        Texts events;
        Texts params;
    } cases[] = {
        {"contact-less card with a code",
         ProxCard(),
         {"CARD_PRESENT=1", "PROX_DATA=234ACE26AF37BC0", std::string("CARD_PRESENT=") + kProxAtr,
          "Tag=473670148", "CARD_NAME=Unknown Card"},
         {"PROX_DATA=234ACE26AF37BC0", std::string("CARD_ATR=") + kProxAtr, "CardSN=473670148",
          "CardSize=9", "Tarjeta=", "Sistema=", "Version="}},
        {"storage card",
         std::make_shared<UidCard>(storage, FromHex("0A0B")),
         {"CARD_PRESENT=1", "CARD_PRESENT=" + Hex(storage), "Tag=2826",
          "CARD_NAME=Mifare_Standard_1K"},
         {"CARD_ATR=" + Hex(storage), "CardSN=2826", "CardSize=4",
          "Tarjeta=", "Sistema=", "Version="}},
        // No UID bytes, or GET DATA refused: no number at all, the read still succeeds.
        {"card without UID",
         std::make_shared<UidCard>(storage, pcsc_sim::Bytes()),
         {"CARD_PRESENT=1", "CARD_PRESENT=" + Hex(storage), "CARD_NAME=Mifare_Standard_1K"},
         {"CARD_ATR=" + Hex(storage)}},
        {"UID refused",
         std::make_shared<UidCard>(storage, FromHex("0A0B"), 0x6A81),
         {"CARD_PRESENT=1", "CARD_PRESENT=" + Hex(storage), "CARD_NAME=Mifare_Standard_1K"},
         {"CARD_ATR=" + Hex(storage)}},
    };
    // This card equals the one of the first case but is another object; the first pass reads it as
    // it lies and each later pass swaps in its own.
    LayOn(ProxCard());
    ASSERT_TRUE(StartDevice());
    bool first = true;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            ASSERT_NO_FATAL_FAILURE(Swap(c.card));
        }
        first = false;
        // The event lists are compared whole, so whatever was raised before the read has to go
        // first.
        host.ClearEvents();
        Response card = Read("ReadCard");
        EXPECT_EQ(0, card.code);
        EXPECT_EQ(c.events, EventTexts());
        EXPECT_EQ(c.params, ParamTexts(card));

        host.ClearEvents();
        // None of these cards is an identity card, yet the read succeeds with code 0 and says so
        // in two fields, the same in events and response.
        Response document = Read("ReadDocument");
        EXPECT_EQ(0, document.code);
        EXPECT_EQ(Texts({"DOC_IS_DNI=0", "DOC_IS_PASSPORT=0"}), EventTexts());
        EXPECT_EQ(Texts({"DOC_IS_DNI=0", "DOC_IS_PASSPORT=0"}), ParamTexts(document));

        host.ClearEvents();
        Response all = Read("ReadAll");
        EXPECT_EQ(0, all.code);
        // ReadAll is expected to give the card's data first and the document's after it, in one
        // response, so the two lists are joined in that order.
        Texts events = c.events;
        Texts params = c.params;
        for (const char* t : {"DOC_IS_DNI=0", "DOC_IS_PASSPORT=0"}) {
            events.push_back(t);
            params.push_back(t);
        }
        EXPECT_EQ(events, EventTexts());
        EXPECT_EQ(params, ParamTexts(all));
        EXPECT_EQ("Ready", StatusValue(device, "Value"));
    }
}

TEST_F(ChipsyTest, EmptyReaderAnswers1006AfterNinePolls) {
    ASSERT_TRUE(StartDevice());
    // The test expects an exact number of events, so those raised by the start must not be
    // counted.
    host.ClearEvents();
    auto start = Clock::now();
    Response r = Read("ReadCard");
    auto took = Clock::now() - start;
    EXPECT_EQ(1006, r.code);
    EXPECT_TRUE(r.params.empty());
    // This builds nine equal texts. The ninth empty poll ends the read with no pause after it,
    // hence eight pauses of 40 ms and at least 320 ms in all.
    EXPECT_EQ(Texts(9, "CARD_PRESENT=0"), EventTexts());
    // Eight pauses of 400 ms, scaled by 0.1.
    EXPECT_GE(Ms(took), 320);
    EXPECT_EQ("Ready", StatusValue(device, "Value"));
}

TEST_F(ChipsyTest, ACardLaidOnDuringTheWaitIsRead) {
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    // Two empty polls prove that the read is under way and has most of its nine polls left when
    // the card arrives.
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 2));
    EXPECT_EQ("Busy", StatusValue(device, "Value"));
    LayOn(ProxCard());
    Response r;
    ASSERT_TRUE(Collect(device, r, 10s));
    EXPECT_EQ(0, r.code);
    // Index 2 follows from the order of the parameters: PROX_DATA, CARD_ATR, then CardSN.
    EXPECT_EQ("CardSN=473670148", ParamTexts(r).at(2));
    Texts events = EventTexts();
    ASSERT_GE(events.size(), 4u);
    // A read that used up all nine polls and then reported the card's five events would give 14;
    // fewer shows that the card ended the wait early.
    EXPECT_LT(events.size(), 9u + 5u);
    // The card's five events are the last ones, after an unknown number of CARD_PRESENT=0, so they
    // are found from the end. The first two of the five are compared.
    EXPECT_EQ(Texts({"CARD_PRESENT=1", "PROX_DATA=234ACE26AF37BC0"}),
              Texts(events.end() - 5, events.end() - 3));
}

TEST_F(ChipsyTest, IdleRemovalIsToldOnceAndAnIdleCardIsOnlyRemembered) {
    LayOn(ProxCard());
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    TakeOff();
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
    // The status has to be seen at 0 before the next card is laid on, or the wait for 1 below
    // could be met by the old card.
    ASSERT_TRUE(WaitStatus("TarjetaON", "0"));
    LayOn(ProxCard());
    ASSERT_TRUE(WaitStatus("TarjetaON", "1"));
    // Everything the idle device raised is in front of the read's own events.
    Response r = Read("ReadCard");
    EXPECT_EQ(0, r.code);
    Texts events = EventTexts();
    ASSERT_GE(events.size(), 2u);
    // A removal told twice would put a second CARD_PRESENT=0 where the read's CARD_PRESENT=1 is
    // expected.
    EXPECT_EQ(Texts({"CARD_PRESENT=0", "CARD_PRESENT=1"}),
              Texts(events.begin(), events.begin() + 2));
}

// The debug texts, byte for byte, through a read, a status asked while it runs, an abort,
// the daemon's loss and its return.
TEST_F(ChipsyTest, DebugTexts) {
    const std::string opened =
        PrivatePcscd::ReaderName(0) + " - Chipsy::AutoScan(): ret TRUE : status = ST_READY";
    // The list follows the steps below: the start, the Ready call, the read, the status asked
    // during it, the abort, three lines for the lost daemon, and the opening line again once the
    // daemon is back.
    const Texts expected = {
        opened,
        "Chipsy::Ready()",
        "Chipsy::process() :  ST_READING_CARD or ST_READING_DOCUMENT...",
        "Chipsy::getStatus() :  status=busy",
        "Chipsy::process() :  bCancelCommand --> switch from ST_NOT_INI to ST_READY",
        "Chipsy::GetDeviceStatus() :  SCardGetDeviceStatus() Returned FALSE ! ",
        "Chipsy::AutoScan(): ret FALSE : status = ST_NOT_INITIALIZED",
        "Chipsy::process() :  ST_NOT_INITIALIZED : AutoScan returned false",
        opened,
    };
    ASSERT_TRUE(StartDevice());
    EXPECT_TRUE(device->Ready());
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    // The read must be polling before the status is asked, or the busy line would not be written
    // at this point.
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 2));
    EXPECT_EQ("Busy", StatusValue(device, "Value"));
    // An empty action is the abort; it gives the device back its Ready status without an answer to
    // the read.
    ASSERT_TRUE(Invoke(device, ""));
    ASSERT_TRUE(WaitStatus("Value", "Ready"));
    ASSERT_TRUE(pcscd.Stop());
    // Waiting for Error gives the device time to notice the loss; with an immediate restart the
    // three lines about it might never be written.
    ASSERT_TRUE(WaitStatus("Value", "Error"));
    ASSERT_TRUE(pcscd.Start());
    ASSERT_TRUE(WaitEvents("CONNECTED", nullptr, 1));

    const Texts lines = DebugLines();
    // In this order, each text as it is; and no text but these.
    size_t at = 0;
    for (const std::string& line : lines) {
        // The index moves on only when the next expected text turns up, so repeated lines are
        // allowed but a wrong order leaves it short of the end. The size check keeps the index in
        // range once all have been found.
        if (at < expected.size() && line == expected[at]) ++at;
        EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), line)) << line;
    }
    EXPECT_EQ(expected.size(), at)
        << "missing from " << at << ": " << expected[std::min(at, expected.size() - 1)];
}

// --- the identity card ---

std::shared_ptr<IdentityCard> Identity(void (*change)(IdentityCardOptions&)) {
    // The change is a plain function pointer, so the lambdas passed in cannot capture anything; a
    // null pointer keeps the default options, which give the card as issued.
    IdentityCardOptions options;
    if (change) change(options);
    return std::make_shared<IdentityCard>(options);
}

std::string CheckText(const char* command, const char* want, const char* got) {
    // Err is zero because the exchange itself succeeded and only the status word was wrong. The
    // wanted word appears as it is passed in, so "61FF" is text to match and not an answer the
    // card gives.
    return std::string("TransmitApduAndCheckResponse: Error checking response for command '") +
           command + "' : SW check value (" + want + ")  : SW real value (" + got +
           ") (Err: 0x00000000)";
}

// A surname of more than 63 bytes with "'", "&", "<" and ">": the response carries it as a
// TEXT parameter, escaped as element content; the event carries it as it is.
const std::string kLongSurnames =
    "O'BRIEN & <SMITH> DE LA FUENTE Y GARCIA-MONTENEGRO DEL CASTILLO REAL";

TEST_F(ChipsyTest, IdentityCardsAndTheirFaults) {
    const Texts head = {"DOC_IS_DNI=1", "DOC_IS_PASSPORT=0"};
    // Works on a copy of the two leading fields, so each case gets them once, followed by its own
    // tail.
    auto with = [&](Texts tail) {
        Texts all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const Texts holder = with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=CARMEN",
                               "DNI_SURNAMES=ESPANOLA ESPANOLA", "DOC_NUMBER=XYZ123456"});
    // Every case is answered with code 0; a fault shows up only in the fields. One in the
    // certificate part replaces all holder data by ERROR_READING_DNI, while a bad document number
    // costs at most that number: announced with 0x21 (33) bytes it stays empty, with 0x1E (30) it
    // is still read and ends where its text ends.
    struct Case {
        const char* name;
        std::shared_ptr<pcsc_sim::Card> card;
        Texts fields;
        Texts events;  // empty: as fields
    } cases[] = {
        {"as issued", Identity(nullptr), holder, {}},
        {"commonName not a UTF8String",
         Identity([](IdentityCardOptions& o) { o.commonNameTag = 0x13; }),
         with({"ERROR_READING_DNI=findCertField: 5504030C not read"}),
         {}},
        {"commonName length in long form",
         Identity([](IdentityCardOptions& o) { o.longFormLength = true; }),
         with({"ERROR_READING_DNI=findCertField: 5504030C not read"}),
         {}},
        {"number longer than its field",
         Identity([](IdentityCardOptions& o) { o.number = std::string(20, '7'); }),
         with({"ERROR_READING_DNI=findCertField: 55040513 not read"}),
         {}},
        {"folder selected with 90 00",
         Identity([](IdentityCardOptions& o) {
             // A status word of its own for one command: the folder is there, but 90 00 in place
             // of a 61 answer is enough to end the read.
             o.statusWords = {{"00A40000025015", 0x9000}};
         }),
         with({"ERROR_READING_DNI=" + CheckText("00A40000025015", "61FF", "9000")}),
         {}},
        {"document number announced with 33 bytes",
         Identity([](IdentityCardOptions& o) { o.documentSelectLength = 0x21; }),
         with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=CARMEN", "DNI_SURNAMES=ESPANOLA ESPANOLA",
               "DOC_NUMBER="}),
         {}},
        {"document number announced longer than the file",
         Identity([](IdentityCardOptions& o) { o.documentSelectLength = 0x1E; }),
         with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=CARMEN", "DNI_SURNAMES=ESPANOLA ESPANOLA",
               "DOC_NUMBER=XYZ123456"}),
         {}},
        {"name without comma",
         Identity([](IdentityCardOptions& o) { o.commonName = "CARMEN ESPANOLA (AUTENTICACION)"; }),
         with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=", "DNI_SURNAMES=", "DOC_NUMBER=XYZ123456"}),
         {}},
        {"long surnames with markup characters", Identity([](IdentityCardOptions& o) {
             // Both names hold an "&", but only the surnames are long enough to be escaped in the
             // response; the first name keeps its "&" there too. That is why this case needs an
             // event list of its own.
             o.shortIssuer = true;
             o.commonName = kLongSurnames + ", ANA & MARIA (AUTENTICACION)";
         }),
         with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=ANA & MARIA",
               "DNI_SURNAMES=O'BRIEN &amp; &lt;SMITH&gt; DE LA FUENTE Y GARCIA-MONTENEGRO DEL "
               "CASTILLO REAL",
               "DOC_NUMBER=XYZ123456"}),
         with({"DNI_NUMBER=99999999R", "DNI_FIRSTNAME=ANA & MARIA", "DNI_SURNAMES=" + kLongSurnames,
               "DOC_NUMBER=XYZ123456"})},
        {"ATR ending 00 90",
         Identity([](IdentityCardOptions& o) {
             // The whole ATR is copied in first and two bytes are changed after it; the other way
             // round the copy would undo them. With these bytes the card no longer counts as an
             // identity card, so no DNI field follows.
             o.atr = pcsc_sim::IdentityCardAtr();
             o.atr[18] = 0x00;
             o.atr[19] = 0x90;
         }),
         {"DOC_IS_DNI=0", "DOC_IS_PASSPORT=0"},
         {}},
    };
    // A card must lie on the reader before the loop, because each pass, the first included, begins
    // by waiting for a removal.
    LayOn(ProxCard());
    ASSERT_TRUE(StartDevice());
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Swap(c.card));
        Response r = Read("ReadDocument");
        EXPECT_EQ(0, r.code);
        EXPECT_EQ(c.fields, ParamTexts(r));
        // An empty event list stands for "the same texts as the response", which holds for all
        // cases but the one with escaped surnames.
        EXPECT_EQ(c.events.empty() ? c.fields : c.events, EventTexts());
    }
}

TEST_F(ChipsyTest, ReadAllOfAnIdentityCard) {
    // A card with the default options. Its answer joins the card's part, without PROX_DATA and
    // number, and the full set of document fields.
    LayOn(std::make_shared<IdentityCard>());
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    Response r = Read("ReadAll");
    EXPECT_EQ(0, r.code);
    const std::string atr = Hex(pcsc_sim::IdentityCardAtr());
    // The card answers no UID: no number.
    EXPECT_EQ(
        Texts({"CARD_ATR=" + atr, "DOC_IS_DNI=1", "DOC_IS_PASSPORT=0", "DNI_NUMBER=99999999R",
               "DNI_FIRSTNAME=CARMEN", "DNI_SURNAMES=ESPANOLA ESPANOLA", "DOC_NUMBER=XYZ123456"}),
        ParamTexts(r));
    EXPECT_EQ(
        Texts({"CARD_PRESENT=1", "CARD_PRESENT=" + atr, "CARD_NAME=Unknown Card", "DOC_IS_DNI=1",
               "DOC_IS_PASSPORT=0", "DNI_NUMBER=99999999R", "DNI_FIRSTNAME=CARMEN",
               "DNI_SURNAMES=ESPANOLA ESPANOLA", "DOC_NUMBER=XYZ123456"}),
        EventTexts());
}

// --- requests that end or replace a read ---

TEST_F(ChipsyTest, UnknownActionsAndWriteCardAre1005AtOnce) {
    LayOn(ProxCard());
    ASSERT_TRUE(StartDevice());
    // Action names are matched with their case: "readcard" is as unknown as "Format". The refusal
    // needs no card access, so the status is expected to be Ready right after it.
    for (const char* action : {"WriteCard", "Format", "readcard"}) {
        Response r = Read(action);
        EXPECT_EQ(1005, r.code) << action;
        EXPECT_TRUE(r.params.empty()) << action;
        EXPECT_EQ("Ready", StatusValue(device, "Value")) << action;
    }
    // Still taking requests, still watching the reader.
    EXPECT_EQ(0, Read("ReadCard").code);
    // Clearing makes sure the one removal waited for below is the one caused here.
    host.ClearEvents();
    TakeOff();
    EXPECT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
}

TEST_F(ChipsyTest, AnAbortedReadIsNeverAnswered) {
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    // One empty poll shows that the abort hits a running read and not one still waiting to begin.
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
    ASSERT_TRUE(Invoke(device, ""));
    ASSERT_TRUE(WaitStatus("Value", "Ready"));
    // Counted once the device is Ready again, so the number is final. Fewer than nine means the
    // wait was cut and did not simply run out.
    const size_t polls = CountEvents("CARD_PRESENT", "0");
    // A read that had survived the abort would find this card and answer, which the checks below
    // would notice.
    LayOn(ProxCard());
    // The next request is answered, and nothing but it.
    Response r = Read("ReadDocument");
    EXPECT_EQ(0, r.code);
    EXPECT_LT(polls, 9u);
    Response late;
    // A timeout of zero only picks up an answer that is already there.
    EXPECT_FALSE(Collect(device, late, 0ms));
}

TEST_F(ChipsyTest, AReplacingRequestIsTakenAndTheReplacedOneNeverAnswered) {
    ASSERT_TRUE(StartDevice());
    // "Format" is refused without any wait, while "ReadDocument" goes through its own full wait on
    // the empty reader before it gives up with 1006.
    struct Case {
        const char* replacement;
        int code;
    } cases[] = {{"Format", 1005}, {"ReadDocument", 1006}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replacement);
        host.ClearEvents();
        ASSERT_TRUE(Invoke(device, "ReadCard"));
        ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
        // Read compares the action in the answer, so an answer to the replaced ReadCard fails
        // here.
        Response r = Read(c.replacement);
        EXPECT_EQ(c.code, r.code);
        ASSERT_TRUE(WaitStatus("Value", "Ready"));
        Response late;
        EXPECT_FALSE(Collect(device, late, 0ms));
    }
    // The card read by the replacing request.
    host.ClearEvents();
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
    ASSERT_TRUE(Invoke(device, "ReadDocument"));
    // The card comes only after the replacement, so whichever request is then waiting gets it.
    LayOn(ProxCard());
    Response r;
    ASSERT_TRUE(Collect(device, r, 10s));
    EXPECT_EQ("ReadDocument", r.action);
    // Document fields alone: nothing of the replaced ReadCard, such as CARD_ATR, may be carried
    // over into this response.
    EXPECT_EQ(Texts({"DOC_IS_DNI=0", "DOC_IS_PASSPORT=0"}), ParamTexts(r));
}

TEST_F(ChipsyTest, StopDuringARead) {
    ASSERT_TRUE(StartDevice());
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    // After two polls the device is inside the read's wait, which is where the stop has to reach
    // it.
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 2));
    auto start = Clock::now();
    EXPECT_EQ(0, plugin->Finish());
    EXPECT_LT(Ms(Clock::now() - start), 2000);
    Response r;
    // The stop discards the read; it is not answered with an error code.
    EXPECT_FALSE(Collect(device, r, 0ms));
}

// --- the smart-card service going and coming back ---

TEST_F(ChipsyTest, DaemonGoneAndBack) {
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    ASSERT_TRUE(pcscd.Stop());
    ASSERT_TRUE(WaitEvents("DISCONNECTED", nullptr, 1));
    // The event and the status are waited for separately, so the checks below do not depend on
    // which of them comes first.
    ASSERT_TRUE(WaitStatus("Value", "Error"));
    EXPECT_NE("", StatusValue(device, "Error"));
    EXPECT_FALSE(device->Ready());
    // A read asked for meanwhile waits for the reader.
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    ASSERT_TRUE(pcscd.Start());
    LayOn(ProxCard());
    Response r;
    // This timeout covers the return of the daemon as well as the read, so it is longer than the
    // usual 10 s.
    ASSERT_TRUE(Collect(device, r, 15s));
    EXPECT_EQ(0, r.code);
    // One loss and one return, each told once, however often the device tried to reconnect in
    // between.
    EXPECT_EQ(1u, CountEvents("DISCONNECTED"));
    EXPECT_EQ(1u, CountEvents("CONNECTED"));
    Texts events = EventTexts();
    EXPECT_EQ("DISCONNECTED", events.at(0));
    EXPECT_TRUE(device->Ready());
}

TEST_F(ChipsyTest, AReadCutByTheDaemonStartsOverWhenItIsBack) {
    ASSERT_TRUE(StartDevice());
    host.ClearEvents();
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 1));
    ASSERT_TRUE(pcscd.Stop());
    ASSERT_TRUE(WaitEvents("DISCONNECTED", nullptr, 1));
    ASSERT_TRUE(WaitStatus("Value", "Error"));
    ASSERT_TRUE(pcscd.Start());
    ASSERT_TRUE(WaitEvents("CONNECTED", nullptr, 1));
    // Started over: a full wait of nine polls from the reconnection on.
    const size_t before = host.EventCount();
    Response r;
    ASSERT_TRUE(Collect(device, r, 15s));
    EXPECT_EQ("ReadCard", r.action);
    EXPECT_EQ(1006, r.code);
    EXPECT_EQ(Texts(9, "CARD_PRESENT=0"), EventTexts(before));
    EXPECT_EQ(1u, CountEvents("DISCONNECTED"));
}

TEST_F(ChipsyTest, AnAbortWhileTheDaemonIsGoneDropsTheRead) {
    ASSERT_TRUE(StartDevice());
    ASSERT_TRUE(Invoke(device, "ReadCard"));
    ASSERT_TRUE(WaitEvents("CARD_PRESENT", "0", 2));
    ASSERT_TRUE(pcscd.Stop());
    // The abort has to arrive while the device is without its daemon, so the loss must have been
    // noticed first.
    ASSERT_TRUE(WaitStatus("Value", "Error"));
    ASSERT_TRUE(Invoke(device, ""));
    ASSERT_TRUE(pcscd.Start());
    ASSERT_TRUE(WaitEvents("CONNECTED", nullptr, 1));
    LayOn(ProxCard());
    // With the dropped read still pending, this card would have been reported under ReadCard. Only
    // the new request may be answered.
    Response r = Read("ReadDocument");
    EXPECT_EQ(0, r.code);
    Response late;
    EXPECT_FALSE(Collect(device, late, 0ms));
}

}  // namespace
