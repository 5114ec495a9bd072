// The reader manager against a private pcscd, with virtual cards on vpcd's readers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "atr_forms.h"
#include "card_slot.h"
#include "identity_card.h"
#include "poll_outputs.h"
#include "private_pcscd.h"
#include "scard_mgr.h"
#include "uid_card.h"
#include "wiegand_card.h"

using namespace pcsc;

namespace {

using namespace std::chrono_literals;
using pcsc_sim::CardSlot;
using pcsc_sim::FromHex;
using velt_test::PrivatePcscd;
using Clock = std::chrono::steady_clock;

const std::string kFirst = PrivatePcscd::ReaderName(0);
const std::string kSecond = PrivatePcscd::ReaderName(1);

// Polls (each poll waits up to 500 ms for a change) until the reader shows present.
::testing::AssertionResult PollUntil(CSCardmgr& mgr, const std::string& reader, bool present,
                                     PollOutputs* out) {
    // Twenty polls of up to 500 ms bound the wait at about 10 seconds. A failed poll ends it at
    // once and is not retried.
    for (int i = 0; i < 20; ++i) {
        if (!out->Poll(mgr, reader))
            return ::testing::AssertionFailure() << "poll failed: " << mgr.ErrorText();
        if (mgr.CardPresent() == present) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the card was " << (present ? "not seen" : "still seen") << " after 20 polls";
}

// Each test gets its own daemon, manager and outputs. Members are destroyed in reverse order, so
// the card slot and the manager go before the daemon they talk to; keep pcscd first.
class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_PCSCD();
        ASSERT_TRUE(pcscd.Start());
    }

    // Lays card on slot, opens the manager on that slot's reader and polls until it is seen.
    void LayOn(std::shared_ptr<pcsc_sim::Card> card, int slotIndex = 0) {
        reader = PrivatePcscd::ReaderName(slotIndex);
        slot = std::make_unique<CardSlot>(PrivatePcscd::Port(slotIndex));
        // A failed ASSERT leaves only LayOn and not the test that called it. Callers therefore
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(slot->Insert(std::move(card)));
        ASSERT_TRUE(mgr.SCardOpen(reader.c_str())) << mgr.ErrorText();
        ASSERT_TRUE(PollUntil(mgr, reader, true, &out));
    }

    PrivatePcscd pcscd;
    CSCardmgr mgr;
    std::string reader;
    std::unique_ptr<CardSlot> slot;
    PollOutputs out;
};

TEST_F(ReaderTest, ListsBothReadersWithTheirSlotSuffix) {
    ASSERT_TRUE(mgr.SCardOpen(""));
    ASSERT_EQ(2, mgr.ReaderCount());
    EXPECT_STREQ("Virtual PCD 00 00", mgr.Reader(0)->name);
    EXPECT_STREQ("Virtual PCD 00 01", mgr.Reader(1)->name);
    EXPECT_EQ(mgr.Reader(1), mgr.FindReader(kSecond.c_str()));
    // A name without the slot suffix gives the first reader.
    EXPECT_EQ(mgr.Reader(0), mgr.FindReader("Virtual PCD"));
    EXPECT_EQ(0u, mgr.LastResult());
}

TEST(ReaderServiceTest, NoDaemonAndNoReader) {
    SKIP_WITHOUT_PRIVATE_PCSCD();
    CSCardmgr mgr;
    // The same manager is used again below, so a failed open must leave it fit for another try.
    EXPECT_FALSE(mgr.SCardOpen(""));
    EXPECT_EQ("Function SCardEstablishContext returned 0x8010001D error code.", mgr.ErrorText());
    EXPECT_EQ(0x8010001Du, mgr.LastResult());

    // A daemon started with false offers no readers. The open then gets its context but fails at
    // the listing, and must not keep the context.
    PrivatePcscd empty(false);
    ASSERT_TRUE(empty.Start());
    EXPECT_FALSE(mgr.SCardOpen(""));
    EXPECT_EQ("No reader available. (8010002e)", mgr.ErrorText());
    EXPECT_FALSE(mgr.HasContext());
}

TEST_F(ReaderTest, ACardLaidOnAndTakenOffIsSeenByThePolls) {
    ASSERT_TRUE(mgr.SCardOpen(kSecond.c_str()));
    auto start = Clock::now();
    ASSERT_TRUE(out.Poll(mgr, kSecond));
    ASSERT_TRUE(out.Poll(mgr, kSecond));
    // Two polls without a change could take a full second. The limit of 450 ms asks for just one
    // of them to have waited its 500 ms, with a little slack for the timer.
    EXPECT_GE(Clock::now() - start, 450ms) << "a poll without change waits for it";
    EXPECT_TRUE(mgr.PollOk());
    EXPECT_FALSE(mgr.CardPresent());
    EXPECT_STREQ("untouched", out.atrHex);

    // Hides the fixture's slot of the same name, which stays unset in this test.
    CardSlot slot(PrivatePcscd::Port(1));
    // The card is laid on, and later taken off, while the manager waits in a poll.
    auto whilePolling = [&](std::function<void()> change, bool present) {
        // The thread holds the change back until the flag is set, right before the polling starts.
        // If the change still lands ahead of the first wait, PollUntil passes as well, so the test
        // does not hang on exact timing.
        std::atomic<bool> polling{false};
        std::thread changer([&] {
            while (!polling.load()) std::this_thread::yield();
            change();
        });
        polling.store(true);
        EXPECT_TRUE(PollUntil(mgr, kSecond, present, &out));
        // The thread uses polling and change by reference, so it must end before this call
        // returns.
        changer.join();
    };
    whilePolling([&] { slot.Insert(std::make_shared<pcsc_sim::WiegandCard>(137, 291)); }, true);
    EXPECT_EQ(pcsc_sim::ToHex(pcsc_sim::WiegandCard(137, 291).Atr()), out.atrHex);
    EXPECT_EQ(7, out.atrLength);

    // A marker in place of the old ATR: if a poll that finds no card wrote to the buffer, the
    // marker would be gone.
    strcpy(out.atrHex, "cleared");
    whilePolling([&] { slot.Remove(); }, false);
    EXPECT_STREQ("cleared", out.atrHex);
}

TEST_F(ReaderTest, AtrsOfEveryCardKindComeThroughWhole) {
    pcsc_sim::Bytes atrs[] = {pcsc_sim::StorageCardAtr(0x03, 0x0001), pcsc_sim::ShortFormAtr(0x93),
                              pcsc_sim::HistoricalAtr(FromHex("00112233445566778899")),
                              pcsc_sim::IdentityCardAtr()};
    // Entry i is the name expected for atrs[i], so both lists must keep the same order.
    const char* names[] = {"Mifare_Standard_1K", "ICLASS 2KS", "Unknown Card", "Unknown Card"};
    CardSlot slot(PrivatePcscd::Port(0));
    ASSERT_TRUE(mgr.SCardOpen(kFirst.c_str()));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(slot.Insert(std::make_shared<pcsc_sim::UidCard>(atrs[i], FromHex("01"))));
        ASSERT_TRUE(PollUntil(mgr, kFirst, true, &out));
        EXPECT_EQ(pcsc_sim::ToHex(atrs[i]), out.atrHex);
        char name[64] = "";
        CSCardmgr::GetCardName(name, sizeof name, out.atrLength, out.atr);
        EXPECT_STREQ(names[i], name);
        // Takes the card off and waits until the manager has seen it go. Otherwise the next
        // PollUntil could be satisfied by the card before, and its ATR would be compared with the
        // wrong entry.
        slot.Remove();
        ASSERT_TRUE(PollUntil(mgr, kFirst, false, &out));
    }
}

TEST_F(ReaderTest, ReadsTheUidAfterConnectAndReset) {
    auto card = std::make_shared<pcsc_sim::UidCard>(pcsc_sim::StorageCardAtr(0x03, 0x0001),
                                                    FromHex("04A23B1C"));
    ASSERT_NO_FATAL_FAILURE(LayOn(card, 1));
    // Counted after the card was laid on, so restarts from that step do not pass for the reset
    // that GetCardUID must make.
    int restartsBefore = slot->Restarts();
    char uid[32] = "";
    ASSERT_TRUE(mgr.GetCardUID(reader.c_str(), uid, sizeof uid)) << mgr.ErrorText();
    // The card holds 04 A2 3B 1C; the manager hands the bytes out last first.
    EXPECT_STREQ("1C3BA204", uid);
    EXPECT_EQ(std::vector<std::string>({"FFCA000000"}), slot->Commands());
    EXPECT_GT(slot->Restarts(), restartsBefore) << "the card was reset";

    // Again on the same manager: the earlier connection is ended first.
    ASSERT_TRUE(mgr.GetCardUID(reader.c_str(), uid, sizeof uid)) << mgr.ErrorText();
    EXPECT_EQ(2u, slot->Commands().size());
}

TEST_F(ReaderTest, UidRefusedOrTooLong) {
    auto refusing = std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11),
                                                        FromHex("04A23B1C"), 0x6A81);
    ASSERT_NO_FATAL_FAILURE(LayOn(refusing));
    char uid[32] = "";
    // The transmit itself succeeds and only the status word is wrong. That is why the text ends in
    // error 0 while showing 6A81.
    EXPECT_FALSE(mgr.GetCardUID(reader.c_str(), uid, sizeof uid));
    EXPECT_EQ(
        "TransmitApduAndCheckResponse: Error checking response for command 'FFCA000000' : SW "
        "check value (9000)  : SW real value (6A81) (Err: 0x00000000)",
        mgr.ErrorText());

    slot->Remove();
    // Waits until the empty slot has been noticed before the next card goes in, so the exchange is
    // not taken for one card that stayed.
    ASSERT_TRUE(pcscd.WaitCard(0, false));
    ASSERT_TRUE(slot->Insert(std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11),
                                                                 pcsc_sim::Bytes(20, 0x5A))));
    ASSERT_TRUE(pcscd.WaitCard(0, true));
    ASSERT_TRUE(mgr.SCardConnectCard(reader.c_str())) << mgr.ErrorText();
    ASSERT_TRUE(mgr.SCardReset(reader.c_str())) << mgr.ErrorText();
    char answer[64] = "kept";
    BYTE sw1, sw2;
    // Twenty UID bytes make 40 hex digits and need 41 characters with the terminator, so a
    // capacity of 40 is one short. The answer must stay untouched and both status bytes must be
    // set to 0, as they hold nothing before the call.
    EXPECT_EQ(SCARD_E_INSUFFICIENT_BUFFER, mgr.TransmitApdu("FFCA000000", answer, 40, &sw1, &sw2));
    EXPECT_EQ("SCardTransmit.Error(0x80100008): FFCA000000", mgr.ErrorText());
    EXPECT_STREQ("kept", answer);
    EXPECT_EQ(0, sw1);
    EXPECT_EQ(0, sw2);
}

TEST_F(ReaderTest, IdentityCardAnswersTheReadSequence) {
    ASSERT_NO_FATAL_FAILURE(LayOn(std::make_shared<pcsc_sim::IdentityCard>()));
    ASSERT_TRUE(mgr.SCardConnectCard(reader.c_str())) << mgr.ErrorText();
    ASSERT_TRUE(mgr.SCardReset(reader.c_str())) << mgr.ErrorText();
    char answer[1024];
    BYTE sw1, sw2;
    // Status 61 says that an answer is waiting and the second byte gives its length. That length
    // differs from file to file, so any second byte is accepted.
    EXPECT_TRUE(mgr.TransmitApduAndCheckResponse("00A40000025015", answer, sizeof answer, 0x61,
                                                 CSCardmgr::kAnySw2));
    EXPECT_TRUE(mgr.TransmitApduAndCheckResponse("00A40000026004", answer, sizeof answer, 0x61,
                                                 CSCardmgr::kAnySw2));
    // Fetches the waiting answer: 1C is 28 bytes, which makes 56 hex digits.
    EXPECT_EQ(0, mgr.TransmitApdu("00C000001C", answer, sizeof answer, &sw1, &sw2));
    EXPECT_EQ(56u, strlen(answer));
    ASSERT_TRUE(mgr.TransmitApduAndCheckResponse("00B00000FF", answer, sizeof answer, 0x90, 0x00))
        << mgr.ErrorText();
    // FF asks for 255 bytes, so 510 digits come back without the status word, which is handed out
    // apart.
    EXPECT_EQ(510u, strlen(answer));
    // The 09 is the count of the characters that follow: eight nines and an R.
    std::string number =
        "5504051309" + pcsc_sim::ToHex({'9', '9', '9', '9', '9', '9', '9', '9', 'R'});
    EXPECT_NE(nullptr, strstr(answer, number.c_str()));

    // The reset leaves the slot's command log in place. The five commands counted at the end are
    // the three selects, the fetch and the read, from both sides of it.
    ASSERT_TRUE(mgr.SCardReset(reader.c_str()));
    EXPECT_TRUE(mgr.TransmitApduAndCheckResponse("00A40000020006", answer, sizeof answer, 0x61,
                                                 CSCardmgr::kAnySw2, &sw1, &sw2));
    EXPECT_EQ(9, sw2);
    EXPECT_EQ(5u, slot->Commands().size());
}

TEST_F(ReaderTest, SlowAndPiecewiseAnswersArrive) {
    auto card = std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11), FromHex("0A0B"));
    ASSERT_NO_FATAL_FAILURE(LayOn(card));
    char uid[32] = "";
    // The answer arrives in pieces of one byte, so the reader side must gather them before it
    // takes the answer as whole.
    slot->SetOneByteWrites(true);
    EXPECT_TRUE(mgr.GetCardUID(reader.c_str(), uid, sizeof uid)) << mgr.ErrorText();
    EXPECT_STREQ("0B0A", uid);
    slot->SetOneByteWrites(false);

    slot->SetAnswerDelay(300ms);
    auto start = Clock::now();
    // Clears the earlier result, which is the same text, so that the last check sees only what the
    // delayed call wrote.
    uid[0] = '\0';
    EXPECT_TRUE(mgr.GetCardUID(reader.c_str(), uid, sizeof uid)) << mgr.ErrorText();
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_STREQ("0B0A", uid);
}

// Each command goes to the card and back without waiting for a delayed acknowledgement
// (some 40 ms each otherwise).
TEST_F(ReaderTest, CommandsAreAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(
        LayOn(std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11), FromHex("0A0B"))));
    ASSERT_TRUE(mgr.SCardConnectCard(reader.c_str()));
    ASSERT_TRUE(mgr.SCardReset(reader.c_str()));
    char answer[64];
    BYTE sw1, sw2;
    // Timing starts after connect and reset, so their cost does not count against the commands.
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, mgr.TransmitApdu("FFCA000000", answer, sizeof answer, &sw1, &sw2));
    // At 40 ms of delay each, 20 commands would take 800 ms. The limit is half of that, an average
    // of 20 ms for a command.
    EXPECT_LT(Clock::now() - start, 400ms);
    EXPECT_EQ(20u, slot->Commands().size());
}

TEST_F(ReaderTest, AOneByteAnswerFailsTheTransmit) {
    ASSERT_NO_FATAL_FAILURE(
        LayOn(std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11), FromHex("0A0B"))));
    ASSERT_TRUE(mgr.SCardConnectCard(reader.c_str()));
    ASSERT_TRUE(mgr.SCardReset(reader.c_str()));
    // Set only now, so that connect and reset still run with a card that answers normally.
    slot->SetOneByteAnswers(true);
    char answer[64] = "kept";
    // Values other than 0 show that the failed transmit clears both status bytes. A single byte
    // cannot hold a status word, so it is an error and not a short answer.
    BYTE sw1 = 1, sw2 = 1;
    EXPECT_EQ(SCARD_F_INTERNAL_ERROR,
              mgr.TransmitApdu("FFCA000000", answer, sizeof answer, &sw1, &sw2));
    EXPECT_EQ("SCardTransmit.Error(0x80100001): FFCA000000", mgr.ErrorText());
    EXPECT_STREQ("kept", answer);
    EXPECT_EQ(0, sw1);
    EXPECT_EQ(0, sw2);
}

TEST_F(ReaderTest, ACardRemovedMidSequenceFailsTheNextCommand) {
    ASSERT_NO_FATAL_FAILURE(LayOn(std::make_shared<pcsc_sim::IdentityCard>()));
    ASSERT_TRUE(mgr.SCardConnectCard(reader.c_str()));
    ASSERT_TRUE(mgr.SCardReset(reader.c_str()));
    // The first select is still answered. The card is gone for the second, which then gets no
    // status word and shows 0000.
    slot->RemoveAfterCommands(1);
    char answer[1024];
    EXPECT_TRUE(mgr.TransmitApduAndCheckResponse("00A40000025015", answer, sizeof answer, 0x61,
                                                 CSCardmgr::kAnySw2));
    EXPECT_FALSE(mgr.TransmitApduAndCheckResponse("00A40000026004", answer, sizeof answer, 0x61,
                                                  CSCardmgr::kAnySw2));
    // vpcd answers a command the card left unanswered with nothing at all.
    EXPECT_EQ(0u, mgr.ErrorText().find(
                      "TransmitApduAndCheckResponse: Error checking response for command "
                      "'00A40000026004' : SW check value (61FF)  : SW real value (0000) (Err: 0x"))
        << mgr.ErrorText();
    EXPECT_TRUE(PollUntil(mgr, reader, false, &out));
}

TEST_F(ReaderTest, DaemonStoppedMidPollThenRestarted) {
    // The slot outlives the daemon's stop and is used again after the restart.
    CardSlot slot(PrivatePcscd::Port(0));
    ASSERT_TRUE(mgr.SCardOpen(kFirst.c_str()));
    // A first poll that works shows that the later failure comes from the stop and not from the
    // setup.
    ASSERT_TRUE(out.Poll(mgr, kFirst));

    std::atomic<bool> polling{false};
    std::thread stopper([&] {
        while (!polling.load()) std::this_thread::yield();
        EXPECT_TRUE(pcscd.Stop());
    });
    polling.store(true);
    // The daemon ends while the poll waits: the connection to it breaks.
    bool ok = out.Poll(mgr, kFirst);
    stopper.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(mgr.PollOk());
    // Copied before the next open replaces the text. The number is the result as a signed 32-bit
    // value: 0x80100013 prints as -2146435053 and 0x8010001D as -2146435043.
    std::string text = mgr.ErrorText();
    // Mid-wait the connection breaks (0x80100013); had the daemon gone before the
    // poll's request left, the service would be missing (0x8010001D).
    EXPECT_TRUE(text == "SCardGetStatusChange Error: -2146435053" ||
                text == "SCardGetStatusChange Error: -2146435043")
        << text;

    // With the daemon gone the open fails at its first step. After the restart the same manager
    // must open again without being rebuilt.
    EXPECT_FALSE(mgr.SCardOpen(kFirst.c_str()));
    EXPECT_EQ("Function SCardEstablishContext returned 0x8010001D error code.", mgr.ErrorText());

    ASSERT_TRUE(pcscd.Start());
    ASSERT_TRUE(mgr.SCardOpen(kFirst.c_str())) << mgr.ErrorText();
    ASSERT_TRUE(slot.Insert(
        std::make_shared<pcsc_sim::UidCard>(pcsc_sim::ShortFormAtr(0x11), FromHex("0102"))));
    EXPECT_TRUE(PollUntil(mgr, kFirst, true, &out));
    char uid[16] = "";
    EXPECT_TRUE(mgr.GetCardUID(kFirst.c_str(), uid, sizeof uid)) << mgr.ErrorText();
    EXPECT_STREQ("0201", uid);
}

// The card program lays its card on, takes it off and lays it on again on the commands of
// its input, and ends with its input.
TEST(CardProgram, LaysItsCardOnUntilItsInputEnds) {
    SKIP_WITHOUT_PRIVATE_PCSCD();
    PrivatePcscd pcscd;
    ASSERT_TRUE(pcscd.Start());
    std::string port = std::to_string(PrivatePcscd::Port(1));
    int input[2];
    // Close-on-exec matters for the write end: if the program inherited a copy, closing ours would
    // not end its input and the wait below would hang.
    ASSERT_EQ(0, pipe2(input, O_CLOEXEC));
    pid_t program = fork();
    if (program == 0) {
        // The copy on descriptor 0 does not carry the close-on-exec flag, so it stays open as the
        // program's input.
        dup2(input[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(PCSC_CARD_PROGRAM, "velt-sim-pcsc-card", "--port", port.c_str(), "wiegand",
              "--facility", "137", "--card", "291", static_cast<char*>(nullptr));
        // Reached only if the program could not be started. _exit skips the exit handlers and
        // buffered output copied from the test process, and 127 then shows up in the status check
        // below.
        _exit(127);
    }
    close(input[0]);
    ASSERT_GT(program, 0);
    auto command = [&](const char* line) {
        ASSERT_EQ(static_cast<ssize_t>(strlen(line)), write(input[1], line, strlen(line)));
    };
    EXPECT_TRUE(pcscd.WaitCard(1, true));
    CSCardmgr mgr;
    PollOutputs out;
    ASSERT_TRUE(mgr.SCardOpen(kSecond.c_str()));
    // A single poll is enough. The daemon already knows the card, and the manager's first poll
    // starts from "empty", so it reports the difference at once.
    ASSERT_TRUE(out.Poll(mgr, kSecond));
    EXPECT_EQ(pcsc_sim::ToHex(pcsc_sim::WiegandCard(137, 291).Atr()), out.atrHex);

    command("remove\n");
    EXPECT_TRUE(pcscd.WaitCard(1, false));
    command("insert\n");
    EXPECT_TRUE(pcscd.WaitCard(1, true));
    // Closes the last write end, which the program reads as the end of its input.
    close(input[1]);
    int status = 0;
    ASSERT_EQ(program, waitpid(program, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The card must vanish with the program, though no remove command was sent this time.
    EXPECT_TRUE(pcscd.WaitCard(1, false));
}

}  // namespace
