// The reader manager on a scripted smart-card service.
#include "scard_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_pcsc.h"
#include "poll_outputs.h"

using namespace pcsc;

namespace {

// Twelve bytes: the A in 0A announces ten historical bytes after the first two.
const std::vector<uint8_t> kAtr = {0x3B, 0x0A, 0x00, 0x11, 0x22, 0x33,
                                   0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// --- opening ---

struct OpenFailure {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ between cases.
    const char* name;
    LONG establish;
    LONG list;
    std::vector<std::string> readers;
    const char* text;
    // Whether establishing succeeds. If so, the failed open owes exactly one release; if not,
    // there is nothing to release.
    bool contextMade;
};

// Runs one failed open for each entry in the table below.
class OpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(OpenFailureTest, FailsWithTheServiceTextAndHoldsNoContext) {
    const OpenFailure& c = GetParam();
    FakePcsc pcsc;
    pcsc.establishResult = c.establish;
    pcsc.listResult = c.list;
    pcsc.readers = c.readers;
    CSCardmgr mgr(pcsc);
    EXPECT_FALSE(mgr.SCardOpen(""));
    EXPECT_EQ(c.text, mgr.ErrorText());
    EXPECT_FALSE(mgr.HasContext());
    EXPECT_EQ(0u, pcsc.LiveContext()) << "the context made was not released";
    EXPECT_EQ(c.contextMade ? 1u : 0u, pcsc.released.size());
    // The last step that failed sets the result: the listing if it failed, else the establishing.
    // For the empty listing both succeed, so the open returns false with a result of 0 and the
    // text "No error."
    EXPECT_EQ(static_cast<uint32_t>(c.list != SCARD_S_SUCCESS ? c.list : c.establish),
              mgr.LastResult());
}

// The cases follow the steps of an open: no service, then two listings that fail, then one that
// succeeds without a single name. The texts are compared exactly, down to the case of the hex
// digits, which differs between the first and the listing failures.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureTest,
    ::testing::Values(OpenFailure{"NoService",
                                  SCARD_E_NO_SERVICE,
                                  SCARD_S_SUCCESS,
                                  {"R 00 00"},
                                  "Function SCardEstablishContext returned 0x8010001D error code.",
                                  false},
                      OpenFailure{"NoReaders",
                                  SCARD_S_SUCCESS,
                                  SCARD_E_NO_READERS_AVAILABLE,
                                  {},
                                  "No reader available. (8010002e)",
                                  true},
                      OpenFailure{"ListingTooLong",
                                  SCARD_S_SUCCESS,
                                  SCARD_E_INSUFFICIENT_BUFFER,
                                  {},
                                  "No reader available. (80100008)",
                                  true},
                      OpenFailure{
                          "EmptyListing", SCARD_S_SUCCESS, SCARD_S_SUCCESS, {}, "No error.", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderManager, ReopenReleasesTheHeldContextFirst) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    SCARDCONTEXT first = pcsc.LiveContext();
    ASSERT_TRUE(mgr.SCardOpen(""));
    // Exactly one release, and of the first handle. The fake accepts only the newest context, so a
    // release made after the new one was established would be refused.
    ASSERT_EQ(1u, pcsc.released.size());
    EXPECT_EQ(first, pcsc.released[0]);
    EXPECT_NE(first, pcsc.LiveContext());
}

TEST(ReaderManager, DestructionAndReleaseEndTheContext) {
    FakePcsc pcsc;
    {
        // The inner scope ends the manager while the fake is still there to record it. One release
        // comes from the explicit call and the second from the destructor, after the manager was
        // opened again.
        CSCardmgr mgr(pcsc);
        ASSERT_TRUE(mgr.SCardOpen(""));
        mgr.ReleaseContext();
        EXPECT_FALSE(mgr.HasContext());
        ASSERT_TRUE(mgr.SCardOpen(""));
    }
    EXPECT_EQ(0u, pcsc.LiveContext());
    EXPECT_EQ(2u, pcsc.released.size());
}

TEST(ReaderManager, ElevenReadersListTenAndTheEleventhSelectsTheFirst) {
    FakePcsc pcsc;
    pcsc.readers.clear();
    for (int i = 0; i < 11; ++i) pcsc.readers.push_back("Reader " + std::to_string(i) + " 00 00");
    CSCardmgr mgr(pcsc);
    // Names run from "Reader 0" to "Reader 10", and the list ends at "Reader 9". Asking for the
    // eleventh still opens, because a name that is not listed falls back to the first reader.
    ASSERT_TRUE(mgr.SCardOpen("Reader 10 00 00"));
    ASSERT_EQ(10, mgr.ReaderCount());
    EXPECT_STREQ("Reader 9 00 00", mgr.Reader(9)->name);
    EXPECT_STREQ("Reader 0 00 00", mgr.FindReader("Reader 10 00 00")->name);
    // A listed name must match in full: "Reader 1" is found although "Reader 10" begins the same
    // way.
    EXPECT_STREQ("Reader 1 00 00", mgr.FindReader("Reader 1 00 00")->name);
    EXPECT_STREQ("Reader 0 00 00", mgr.FindReader("reader 1 00 00")->name) << "case-sensitive";
    EXPECT_STREQ("Reader 0 00 00", mgr.FindReader(nullptr)->name);

    PollOutputs out;
    EXPECT_TRUE(out.Poll(mgr, "Reader 1 00 00"));
    ASSERT_EQ(1u, pcsc.polledReaders.size());
    // The name given to the poll picks the reader asked about, even though the open was made with
    // another name.
    EXPECT_EQ("Reader 1 00 00", pcsc.polledReaders[0]);
}

TEST(ReaderManager, ANameTooLongForItsElementIsLeftOut) {
    FakePcsc pcsc;
    pcsc.readers = {std::string(300, 'L'), "Short 00 00"};
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    // The long name leaves no gap: the short one moves up to index 0.
    ASSERT_EQ(1, mgr.ReaderCount());
    EXPECT_STREQ("Short 00 00", mgr.Reader(0)->name);
}

// --- presence polls ---

TEST(ReaderManager, PollReportsPresenceAndKeepsOutputsWithoutCard) {
    FakePcsc pcsc;
    // The last entry reports an empty reader yet carries an ATR. It shows that presence is decided
    // by the event state and that the ATR is then not handed out.
    pcsc.polls = {{SCARD_E_TIMEOUT, SCARD_STATE_EMPTY, {}},
                  {SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, kAtr},
                  {SCARD_S_SUCCESS, SCARD_STATE_EMPTY | SCARD_STATE_CHANGED, kAtr}};
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    // An open alone does not count as a good poll.
    EXPECT_FALSE(mgr.PollOk());

    PollOutputs out;
    ASSERT_TRUE(out.Poll(mgr));
    EXPECT_TRUE(mgr.PollOk());
    EXPECT_FALSE(mgr.CardPresent());
    EXPECT_STREQ("untouched", out.atrHex);
    EXPECT_EQ(-7, out.atrLength);

    ASSERT_TRUE(out.Poll(mgr));
    EXPECT_TRUE(mgr.CardPresent());
    EXPECT_STREQ("3B0A00112233445566778899", out.atrHex);
    EXPECT_EQ(12, out.atrLength);
    EXPECT_EQ(0, memcmp(kAtr.data(), out.atr, kAtr.size()));

    strcpy(out.atrHex, "cleared");
    ASSERT_TRUE(out.Poll(mgr));
    EXPECT_FALSE(mgr.CardPresent());
    EXPECT_STREQ("cleared", out.atrHex);

    // The first poll starts from "empty"; each later one from the state the last reported.
    ASSERT_EQ(3u, pcsc.pollCurrentStates.size());
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_EMPTY), pcsc.pollCurrentStates[0]);
    // The state goes back to the service as it was reported, with the changed bit still set.
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED),
              pcsc.pollCurrentStates[2]);
    EXPECT_EQ(std::vector<DWORD>({500, 500, 500}), pcsc.pollTimeouts);
}

TEST(ReaderManager, ReopenStartsThePollsOverFromEmpty) {
    FakePcsc pcsc;
    // One scripted poll only. The second finds the queue empty and times out, which is enough, as
    // the test looks at the state passed in and not at the result.
    pcsc.polls = {{SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, kAtr}};
    CSCardmgr mgr(pcsc);
    PollOutputs out;
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(out.Poll(mgr));
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(out.Poll(mgr));
    ASSERT_EQ(2u, pcsc.pollCurrentStates.size());
    // Were the state kept over the reopen, this would be PRESENT with CHANGED, and a card still
    // lying there would not be reported as new.
    EXPECT_EQ(static_cast<DWORD>(SCARD_STATE_EMPTY), pcsc.pollCurrentStates[1]);
}

struct PollFailure {
    // The raw service result; text holds the same number as signed decimal.
    LONG result;
    const char* text;
};

class PollFailureTest : public ::testing::TestWithParam<PollFailure> {};

// The result is printed as the service's signed 32-bit value, as the devices report it.
TEST_P(PollFailureTest, FailsWithTheSignedResult) {
    FakePcsc pcsc;
    // A good poll comes first, so that PollOk is seen to go from true to false.
    pcsc.polls = {{SCARD_E_TIMEOUT, SCARD_STATE_EMPTY, {}}, {GetParam().result, 0, {}}};
    CSCardmgr mgr(pcsc);
    PollOutputs out;
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(out.Poll(mgr));
    ASSERT_TRUE(mgr.PollOk());
    EXPECT_FALSE(out.Poll(mgr));
    EXPECT_FALSE(mgr.PollOk());
    EXPECT_EQ(GetParam().text, mgr.ErrorText());
}

// The decimal is the 32-bit code less 2 to the power 32: 0x80100013 is 2148532243, and less
// 4294967296 that gives -2146435053.
INSTANTIATE_TEST_SUITE_P(
    Results, PollFailureTest,
    ::testing::Values(PollFailure{SCARD_F_COMM_ERROR, "SCardGetStatusChange Error: -2146435053"},
                      PollFailure{SCARD_E_NO_SERVICE, "SCardGetStatusChange Error: -2146435043"},
                      PollFailure{SCARD_E_UNKNOWN_READER,
                                  "SCardGetStatusChange Error: -2146435063"}));

TEST(ReaderManager, AVanishedReaderShowsOnceAsUnknownThenItsPollFails) {
    FakePcsc pcsc;
    // The service tells of the loss in two steps. The poll with the unknown state still succeeds
    // and merely shows no card; the error comes with the next one. A caller that stops only on
    // failed polls therefore learns of it one poll late.
    pcsc.polls = {{SCARD_S_SUCCESS, SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, kAtr},
                  {SCARD_S_SUCCESS, SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED, {}},
                  {SCARD_E_UNKNOWN_READER, 0, {}}};
    CSCardmgr mgr(pcsc);
    PollOutputs out;
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(out.Poll(mgr));
    ASSERT_TRUE(mgr.CardPresent());
    EXPECT_TRUE(out.Poll(mgr));
    EXPECT_FALSE(mgr.CardPresent());
    EXPECT_FALSE(out.Poll(mgr));
    EXPECT_EQ("SCardGetStatusChange Error: -2146435063", mgr.ErrorText());
}

TEST(ReaderManager, OperationsWithoutAReaderNameIt) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    PollOutputs out;
    char uid[32] = "";
    // No open was made, so the list is empty and there is no first reader to fall back on. The
    // text quotes the name asked for.
    EXPECT_FALSE(out.Poll(mgr, "Desk 00 00"));
    EXPECT_EQ("Reader (Desk 00 00) not found", mgr.ErrorText());
    EXPECT_FALSE(mgr.SCardReset("Desk 00 00"));
    EXPECT_EQ("SCardReset: Reader (Desk 00 00) not found", mgr.ErrorText());
    EXPECT_FALSE(mgr.GetCardUID("Desk 00 00", uid, sizeof uid));
    EXPECT_EQ("Reader (Desk 00 00) not found", mgr.ErrorText());
}

// --- connect and reset ---

TEST(ReaderManager, ConnectAndResetFailuresNameTheirStep) {
    struct Case {
        // A 0 lets that step succeed; each row fails one step, in the order in which GetCardUID
        // takes them.
        LONG connect, reconnect, status;
        const char* text;
    } cases[] = {
        {SCARD_E_NO_SMARTCARD, 0, 0, "Cannot connect to this reader(Err: 0x8010000c"},
        {0, SCARD_W_REMOVED_CARD, 0, "SCardReset:SCardReconnect.Error(0x80100069)"},
        {0, 0, SCARD_E_READER_UNAVAILABLE, "SCardReset:SCardStatus.Error(0x80100017)"},
    };
    for (const Case& c : cases) {
        FakePcsc pcsc;
        pcsc.connectResult = c.connect;
        pcsc.reconnectResult = c.reconnect;
        pcsc.statusResult = c.status;
        CSCardmgr mgr(pcsc);
        ASSERT_TRUE(mgr.SCardOpen(""));
        char uid[32] = "";
        EXPECT_FALSE(mgr.GetCardUID("", uid, sizeof uid));
        EXPECT_EQ(c.text, mgr.ErrorText());
        // No command may reach the card after a failed connect or reset.
        EXPECT_TRUE(pcsc.commands.empty()) << c.text;
    }
}

TEST(ReaderManager, ANewConnectEndsTheOldConnectionAndResetUsesT0) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(mgr.SCardConnectCard(""));
    // The first connect has nothing to end. The second must disconnect the earlier card handle, or
    // that connection would stay open.
    EXPECT_TRUE(pcsc.disconnected.empty());
    ASSERT_TRUE(mgr.SCardConnectCard(""));
    EXPECT_EQ(1u, pcsc.disconnected.size());
    ASSERT_TRUE(mgr.SCardReset(""));
    EXPECT_EQ(std::vector<DWORD>({SCARD_PROTOCOL_T0}), pcsc.reconnectProtocols);
}

// --- transmit ---

struct TransmitCase {
    const char* name;
    LONG serviceResult;
    std::vector<uint8_t> answer;
    // Room in the caller's buffer in characters, counting the terminator: n data bytes need 2n +
    // 1.
    size_t capacity;
    // What TransmitApdu returns, which can be an error even where serviceResult is 0.
    LONG result;
    const char* answerHex;  // what the caller's buffer holds afterwards
    BYTE sw1, sw2;
    const char* errorText;
};

class TransmitTest : public ::testing::TestWithParam<TransmitCase> {};

TEST_P(TransmitTest, HandsOutAnswerAndStatusWord) {
    const TransmitCase& c = GetParam();
    FakePcsc pcsc;
    pcsc.answers = {{c.serviceResult, c.answer}};
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_TRUE(mgr.SCardConnectCard(""));
    char buffer[64];
    // The text and the EE status bytes are markers. On a failure the text must survive, while both
    // status bytes must be cleared to 0.
    strcpy(buffer, "kept");
    BYTE sw1 = 0xEE, sw2 = 0xEE;
    EXPECT_EQ(c.result, mgr.TransmitApdu("00b00000ff", buffer, c.capacity, &sw1, &sw2));
    EXPECT_STREQ(c.answerHex, buffer);
    EXPECT_EQ(c.sw1, sw1);
    EXPECT_EQ(c.sw2, sw2);
    EXPECT_EQ(c.errorText, mgr.ErrorText());
    ASSERT_EQ(1u, pcsc.commands.size());
    // The fake writes the command out again from its bytes, in capitals. The error texts quote the
    // caller's own lower-case spelling.
    EXPECT_EQ("00B00000FF", pcsc.commands[0]);
}

// The two limits lie next to each other: three data bytes need 7 characters and fit in 7, four
// need 9 and fail with 8. An answer without any bytes succeeds and leaves the buffer alone, while
// a bare status word succeeds and empties it. One byte is too short for a status word and is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Answers, TransmitTest,
    ::testing::Values(
        TransmitCase{"Empty", 0, {}, 64, 0, "kept", 0, 0, "No error."},
        TransmitCase{"OneByte",
                     0,
                     {0x90},
                     64,
                     SCARD_F_INTERNAL_ERROR,
                     "kept",
                     0,
                     0,
                     "SCardTransmit.Error(0x80100001): 00b00000ff"},
        TransmitCase{"StatusOnly", 0, {0x90, 0x00}, 64, 0, "", 0x90, 0x00, "No error."},
        TransmitCase{"Data",
                     0,
                     {0x04, 0xA2, 0x3B, 0x1C, 0x90, 0x00},
                     64,
                     0,
                     "04A23B1C",
                     0x90,
                     0x00,
                     "No error."},
        TransmitCase{
            "JustFits", 0, {0x01, 0x02, 0x03, 0x61, 0x1C}, 7, 0, "010203", 0x61, 0x1C, "No error."},
        TransmitCase{"TooLongForTheCaller",
                     0,
                     {0x01, 0x02, 0x03, 0x04, 0x90, 0x00},
                     8,
                     SCARD_E_INSUFFICIENT_BUFFER,
                     "kept",
                     0,
                     0,
                     "SCardTransmit.Error(0x80100008): 00b00000ff"},
        TransmitCase{"ServiceFails",
                     SCARD_W_REMOVED_CARD,
                     {},
                     64,
                     SCARD_W_REMOVED_CARD,
                     "kept",
                     0,
                     0,
                     "SCardTransmit.Error(0x80100069): 00b00000ff"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderManager, AnAnswerLargerThanTheServiceBufferFails) {
    FakePcsc pcsc;
    // Less the status word, 1025 bytes leave 1023 of data, or 2047 characters. The caller's 4096
    // would hold them, so the refusal does not come from the caller's size.
    pcsc.answers = {{0, std::vector<uint8_t>(1025, 0x41)}};
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    std::vector<char> big(4096, 'x');
    big[0] = '\0';
    BYTE sw1, sw2;
    EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER,
              mgr.TransmitApdu("00B0000000", big.data(), big.size(), &sw1, &sw2));
    EXPECT_STREQ("", big.data());
}

// --- status-word check and UID ---

TEST(ReaderManager, StatusWordCheckMessages) {
    struct Case {
        FakePcsc::Answer answer;
        BYTE wantSw1;
        // An int, so that it can hold kAnySw2, which the message prints as FF, as in 61FF.
        int wantSw2;
        bool ok;
        const char* text;
    } cases[] = {
        {{0, {0x61, 0x1C}}, 0x61, CSCardmgr::kAnySw2, true, "No error."},
        {{0, {0x90, 0x00}},
         0x61,
         CSCardmgr::kAnySw2,
         false,
         "TransmitApduAndCheckResponse: Error checking response for command '00A40000025015' : "
         "SW check value (61FF)  : SW real value (9000) (Err: 0x00000000)"},
        {{0, {0x6A, 0x82}},
         0x90,
         0x00,
         false,
         "TransmitApduAndCheckResponse: Error checking response for command '00A40000025015' : "
         "SW check value (9000)  : SW real value (6A82) (Err: 0x00000000)"},
        {{SCARD_E_NOT_TRANSACTED, {}},
         0x90,
         0x00,
         false,
         "TransmitApduAndCheckResponse: Error checking response for command '00A40000025015' : "
         "SW check value (9000)  : SW real value (0000) (Err: 0x80100016)"},
    };
    for (const Case& c : cases) {
        FakePcsc pcsc;
        pcsc.answers = {c.answer};
        CSCardmgr mgr(pcsc);
        // The card is not connected here. The fake takes any card handle, and only the check of
        // the status word is under test.
        ASSERT_TRUE(mgr.SCardOpen(""));
        char answer[64] = "";
        BYTE sw2 = 0;
        // The first status byte is not asked for: nullptr is accepted for it.
        EXPECT_EQ(c.ok, mgr.TransmitApduAndCheckResponse("00A40000025015", answer, sizeof answer,
                                                         c.wantSw1, c.wantSw2, nullptr, &sw2));
        EXPECT_EQ(c.text, mgr.ErrorText());
        // The second status byte is handed out even when the check fails, as with 82 for 6A82. It
        // is 0 when the transmit itself failed.
        EXPECT_EQ(c.answer.bytes.size() == 2 ? c.answer.bytes[1] : 0, sw2);
    }
}

TEST(ReaderManager, UidIsHandedOutLastByteFirst) {
    FakePcsc pcsc;
    pcsc.answers = {{0, {0x04, 0xA2, 0x3B, 0x1C, 0x90, 0x00}}};
    CSCardmgr mgr(pcsc);
    ASSERT_TRUE(mgr.SCardOpen(""));
    char uid[32] = "";
    ASSERT_TRUE(mgr.GetCardUID("", uid, sizeof uid));
    EXPECT_STREQ("1C3BA204", uid);
    // Reversed text read as a number puts the card's first byte lowest: 04 A2 3B 1C gives
    // 0x1C3BA204.
    EXPECT_EQ(0x1C3BA204u, hexToUInt64(static_cast<int>(strlen(uid)), uid));
    EXPECT_EQ(std::vector<std::string>({"FFCA000000"}), pcsc.commands);
}

TEST(ReaderManager, UidFailuresAndACardWithoutUidFail) {
    struct Case {
        FakePcsc::Answer answer;
        // Five UID bytes need ten digits and a terminator, so 10 fails and 11 succeeds. A status
        // of 9000 without data is still a failure, as there is no UID to hand out.
        size_t capacity;
        bool ok;
        const char* uid;
        const char* text;
    } cases[] = {
        {{0, {0x90, 0x00}}, 32, false, "caller's", "GetCardUID: empty UID"},
        {{0, {0x6A, 0x81}},
         32,
         false,
         "caller's",
         "TransmitApduAndCheckResponse: Error checking response for command 'FFCA000000' : SW "
         "check value (9000)  : SW real value (6A81) (Err: 0x00000000)"},
        {{0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x00}},
         10,
         false,
         "caller's",
         "TransmitApduAndCheckResponse: Error checking response for command 'FFCA000000' : SW "
         "check value (9000)  : SW real value (0000) (Err: 0x80100008)"},
        {{0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x00}}, 11, true, "0504030201", "No error."},
    };
    for (const Case& c : cases) {
        FakePcsc pcsc;
        pcsc.answers = {c.answer};
        CSCardmgr mgr(pcsc);
        ASSERT_TRUE(mgr.SCardOpen(""));
        // The marker must survive each failure. The array is larger than any capacity passed, so
        // only the number given to the call sets the limit.
        char uid[32] = "caller's";
        EXPECT_EQ(c.ok, mgr.GetCardUID("", uid, c.capacity));
        EXPECT_STREQ(c.uid, uid);
        EXPECT_EQ(c.text, mgr.ErrorText());
    }
}

// --- wake ---

TEST(ReaderManager, AWakeBeforeThePollMakesItReturnAtOnce) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    PollOutputs out;
    ASSERT_TRUE(mgr.SCardOpen(""));
    // Nothing is waiting yet, and the fake drops such a cancel. The manager must remember the wake
    // by itself.
    mgr.Wake();
    EXPECT_EQ(1, pcsc.cancels.load());
    ASSERT_TRUE(out.Poll(mgr));
    ASSERT_TRUE(out.Poll(mgr));
    // The remembered wake turns one poll into a check without waiting and is then used up; the
    // next poll waits its usual 500 ms.
    EXPECT_EQ(std::vector<DWORD>({0, 500}), pcsc.pollTimeouts);
    EXPECT_TRUE(mgr.PollOk());
}

TEST(ReaderManager, WakeWithoutContextCallsNoService) {
    FakePcsc pcsc;
    CSCardmgr mgr(pcsc);
    mgr.Wake();
    // Before an open there is no context to cancel on, so the call must not reach the service.
    EXPECT_EQ(0, pcsc.cancels.load());
}

}  // namespace
