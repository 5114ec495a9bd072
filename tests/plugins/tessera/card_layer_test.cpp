// The card layer and the card sequences on the stand-in reader library's simulated cards:
// the frames sent (from the library's call log), the debugger lines, and what a card that
// answers oddly does to each command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card_fields.h"
#include "card_keys.h"
#include "card_sequences.h"
#include "debug_out.h"
#include "desfire.h"
#include "standin.h"

using namespace tessera;

namespace tessera_test {
namespace {

// The seven-byte UID names the card in the simulator's commands and is compared with the reset
// answer.
const char kUid[] = "04A1B2C3D4E5F6";
// Five different keys, so a key written to the wrong slot shows in the card's dump.
const char kMaster[] = "1122334455667788";
const char kAppMaster[] = "2132435465768798";
const char kCardRead[] = "31A2B3C4D5E6F708";
const char kCardWrite[] = "4152637485960A1B";
const char kStampRead[] = "5162738495A6B7C8";

// Looks up one entry of the library and casts it to the type of the member it fills. F is deduced
// from that member, so the signature is stated in one place only. The entry goes out by reference
// because ASSERT_NE needs a function that returns void.
template <class F>
void BindEntry(StandIn& lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(lib.Symbol(name));
    ASSERT_NE(fn, nullptr) << name;
}

// Each test starts with a blank DESFire card, already activated, and with an empty call log and no
// debug lines. The tests see the card from two sides: through the DESFire object, and through the
// simulator's dump, which does not depend on the code under test.
class CardLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook captures this fixture, so TearDown has to take it out before the fixture is
        // destroyed.
        SetDebugOutHook([this](const std::string& text) {
            std::lock_guard<std::mutex> g(linesLock);
            lines.push_back(text);
        });
        // Brings the simulator to a known state before the entries are bound and the port is
        // opened.
        lib.Sim("reset");
        BindEntry(lib, "des_encrypt", entries.des_encrypt);
        BindEntry(lib, "des_decrypt", entries.des_decrypt);
        BindEntry(lib, "rf_init_com", entries.rf_init_com);
        BindEntry(lib, "rf_init_type", entries.rf_init_type);
        BindEntry(lib, "rf_antenna_sta", entries.rf_antenna_sta);
        BindEntry(lib, "rf_cos_command", entries.rf_cos_command);
        BindEntry(lib, "rf_ClosePort", entries.rf_ClosePort);
        BindEntry(lib, "rf_DESFire_rst", entries.rf_DESFire_rst);
        ASSERT_EQ(entries.rf_init_com(1, 19200), 0);
        const struct {
            const char* text;
            uint8_t* key;
        } settings[] = {{kMaster, keys.master},
                        {kAppMaster, keys.appMaster},
                        {kCardRead, keys.cardRead},
                        {kCardWrite, keys.cardWrite},
                        {kStampRead, keys.stampRead}};
        for (const auto& s : settings) ASSERT_TRUE(DecodeKey(s.text, s.key));
        lib.Sim(std::string("card desfire ") + kUid);
        card.reset(new DESFire(entries));
        ASSERT_TRUE(Activate());
        // The activation has logged its own calls; dropping them lets the tests count frames from
        // zero.
        Forget();
    }

    void TearDown() override { SetDebugOutHook(nullptr); }

    // Puts the card through a new field reset. It clears info first, so fields read afterwards
    // come from the card, and a test that writes must fill its fields after this call. The
    // callback given to Reset does nothing.
    bool Activate() {
        clearCardInfo(info);
        return card->Reset(info, [](int) {});
    }

    // Forgets the calls and lines so far.
    void Forget() {
        lib.Sim("calls clear");
        std::lock_guard<std::mutex> g(linesLock);
        lines.clear();
    }

    // Returns a copy made under the lock, since the hook appends under the same lock.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(linesLock);
        return lines;
    }

    // The card commands sent (the frames in hexadecimal with their answers).
    std::vector<std::string> Frames() {
        std::vector<std::string> frames;
        for (const std::string& c : lib.Calls())
            if (c.rfind("rf_cos_command(", 0) == 0) frames.push_back(c);
        return frames;
    }

    // The closing parenthesis makes the match cover the whole frame, not just its beginning. The
    // answer that follows in the log is ignored.
    bool Sent(const std::string& frame) {
        auto f = Frames();
        return std::any_of(f.begin(), f.end(), [&](const std::string& c) {
            return c.rfind("rf_cos_command(0," + frame + ")", 0) == 0;
        });
    }

    // Runs the whole write sequence with three known numbers. RightAlign pads them with zeros to
    // 16 characters, so "77" is stored as 0000000000000077. The reserved field stays as the last
    // Activate cleared it.
    bool Format() {
        RightAlign(info.cardNumber, "1234");
        RightAlign(info.systemNumber, "77");
        RightAlign(info.versionNumber, "3");
        memset(session, 0, sizeof session);
        return WriteCardSequence(*card, keys, info, session);
    }

    // The card's keys and files as text, read from the simulator without any card command.
    std::string Dump() { return lib.Sim(std::string("dump ") + kUid); }

    StandIn lib;
    MasterRDEntries entries;
    std::unique_ptr<DESFire> card;
    CardInfo info;
    CardKeys keys;
    // Filled by Authenticate. Tests zero it beforehand, so eight zero bytes afterwards mean that
    // no session key was given out.
    uint8_t session[8] = {};
    std::mutex linesLock;
    std::vector<std::string> lines;
};

// The first selection has to fail with "Application not found": a new card takes the path that
// changes the master key and creates the application and both files.
TEST_F(CardLayerTest, FormatsANewCard) {
    ASSERT_TRUE(Format());
    EXPECT_TRUE(Sent("5A F5 22 B0"));
    EXPECT_TRUE(Sent("CA F5 22 B0 09 04"));
    // In the fifth byte the high digit is the key that reads and the low digit the key that
    // writes: 12 is read key 1 and write key 2, as the debug line says. The size follows with its
    // lowest byte first, so 40 00 00 is 64 bytes.
    EXPECT_TRUE(Sent("CD 01 00 FF 12 40 00 00"));
    EXPECT_TRUE(Sent("CD 02 00 FF 32 40 00 00"));
    // A write names the file, a three-byte offset and a three-byte length, lowest byte first, then
    // the data: here 16 bytes at 0, the card number in ASCII. The next line is the block at 30,
    // which is 48, the empty reserved field as 16 zero bytes.
    EXPECT_TRUE(Sent("3D 01 00 00 00 10 00 00 30 30 30 30 30 30 30 30 30 30 30 30 31 32 33 34"));
    EXPECT_TRUE(Sent("3D 01 30 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    const std::string ok = "WriteFile:  Result: Operation OK\r\n";
    // Seven writes end the list, against the four that an already formatted card gets.
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "SelectApplication:  f522b0  Result: Application not found error\r\n",
                  "Key changed: KEY_DEFAULT (000..) changed to KEY_MASTER Result: OK\r\n",
                  "CreateApplication:  f522b0  Result: Operation OK\r\n",
                  "SelectApplication:  f522b0  Result: Operation OK\r\n",
                  "SelectApplication:  f522b0  Result: Operation OK\r\n",
                  "GetFiles: Result: Operation OK;\t\tfile id(1) bFound= 0\r\n",
                  "CreateFileInApp: id=1 keyRead=1 keyWrite=2 size=64  Result: Operation OK\r\n",
                  "GetFiles: Result: Operation OK;\t\tfile id(2) bFound= 0\r\n",
                  "CreateFileInApp: id=2 keyRead=3 keyWrite=2 size=64  Result: Operation OK\r\n",
                  ok, ok, ok, ok, ok, ok, ok}));
    const std::string dump = Dump();
    EXPECT_EQ(StandIn::DumpValue(dump, "", "key"), kMaster);
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key0"), kAppMaster);
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key1"), kCardRead);
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key2"), kCardWrite);
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key3"), kStampRead);
    // The first three 16-character fields, card, system and version number, at offsets 0, 16 and
    // 32.
    EXPECT_EQ(StandIn::FileText(dump, 1).substr(0, 48),
              "000000000000123400000000000000770000000000000003");

    // Read back on a new activation.
    ASSERT_TRUE(Activate());
    Forget();
    ASSERT_TRUE(card->SelectApplication());
    ASSERT_TRUE(AuthenticateAndRead(*card, keys, info, session));
    EXPECT_STREQ(info.cardNumber, "0000000000001234");
    EXPECT_STREQ(info.systemNumber, "0000000000000077");
    EXPECT_STREQ(info.versionNumber, "0000000000000003");
    EXPECT_STREQ(info.reservedChunk, "");
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"SelectApplication:  f522b0  Result: Operation OK\r\n",
                                        "LECTURA OK : pInfo->cardNumber = 0000000000001234\r\n",
                                        "LECTURA OK : pInfo->systemNumber = 0000000000000077\r\n",
                                        "LECTURA OK : pInfo->versionNumber = 0000000000000003\r\n",
                                        "LECTURA OK : pInfo->reservedChunk = \r\n"}));
}

// The selection succeeds this time, so the sequence skips creation and rewrites file 1 alone: no
// CA frame, and file 2 keeps its contents.
TEST_F(CardLayerTest, FormattedCardIsOnlyRewritten) {
    ASSERT_TRUE(Format());
    // Taken before the second write, to be compared with file 2 after it.
    const std::string stamp = StandIn::FileText(Dump(), 2);
    ASSERT_TRUE(Activate());
    Forget();
    RightAlign(info.cardNumber, "99");
    ASSERT_TRUE(WriteCardSequence(*card, keys, info, session));
    EXPECT_FALSE(Sent("CA F5 22 B0 09 04"));
    EXPECT_EQ(Frames().size(), 7u);  // select, two authentication passes, four writes
    const std::string dump = Dump();
    EXPECT_EQ(StandIn::FileText(dump, 2), stamp);
    EXPECT_EQ(StandIn::FileText(dump, 1).substr(0, 16), "0000000000000099");
}

// Each odd first answer of the card ends the authentication before its second pass.
TEST_F(CardLayerTest, AuthenticationFirstAnswer) {
    // A proper first answer is AF and eight bytes, nine in all. The forged ones break either the
    // length or the status byte; the first case uses the card's real refusal instead.
    const struct {
        const char* forged;  // nullptr: the card's own answer
        int keyNumber;
    } cases[] = {
        {nullptr, 1},                 // the card level has only key 0: 0x40
        {"AF01020304050607", 0},      // 8 bytes
        {"AF0102030405060708FF", 0},  // 10 bytes
        {"000102030405060708", 0},    // 9 bytes, not 0xAF
        {"-", 0},                     // nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.forged ? c.forged : "card");
        Forget();
        if (c.forged) lib.Sim(std::string("forge ") + c.forged);
        memset(session, 0, sizeof session);
        EXPECT_FALSE(card->Authenticate(c.keyNumber, KEY_DEFAULT, session));
        // One frame means the second pass was never sent.
        EXPECT_EQ(Frames().size(), 1u);
        EXPECT_EQ(std::count(session, session + 8, 0), 8);
    }
    // The last case forges an empty answer. The log has to show it was used for the authenticate
    // command 0A with key 0, so the failure did not come from the card itself.
    EXPECT_EQ(Frames().back().rfind("rf_cos_command(0,0A 00)=forged", 0), 0u);
}

TEST_F(CardLayerTest, AuthenticationSecondAnswer) {
    // The right key passes and gives a session key the card agrees with: a key change
    // enciphered with it is taken.
    ASSERT_TRUE(card->Authenticate(0, KEY_DEFAULT, session));
    EXPECT_NE(std::count(session, session + 8, 0), 8);
    // The last argument tells that the key being changed is the one authenticated with; the test
    // after this one passes false for another key.
    ASSERT_TRUE(card->ChangeKey(session, 0, keys.master, true));
    EXPECT_EQ(StandIn::DumpValue(Dump(), "", "key"), kMaster);

    // A wrong key: the card refuses the second pass.
    memset(session, 0, sizeof session);
    // The factory key is wrong from here on, because the change above put keys.master in its
    // place.
    EXPECT_FALSE(card->Authenticate(0, KEY_DEFAULT, session));
    EXPECT_EQ(std::count(session, session + 8, 0), 8);
    // A wrong RndA' from the card: no session key is given out.
    lib.Sim("wrongrnda");
    // The key is right this time and only the card's reply is false, so the refusal has to come
    // from the card layer's own check.
    EXPECT_FALSE(card->Authenticate(0, keys.master, session));
    EXPECT_EQ(std::count(session, session + 8, 0), 8);
    // Second answers of the wrong length.
    for (const char* second : {"000102030405060708FF", "00", "-"}) {
        SCOPED_TRACE(second);
        // Forged answers are used up in order: a well-formed first answer lets the second pass go
        // out, and the odd one then meets it.
        lib.Sim("forge AF0102030405060708");
        lib.Sim(std::string("forge ") + second);
        EXPECT_FALSE(card->Authenticate(0, keys.master, session));
        EXPECT_EQ(std::count(session, session + 8, 0), 8);
    }
    // The same key still works, so the refusals above were due to the answers and not to a changed
    // key.
    ASSERT_TRUE(card->Authenticate(0, keys.master, session));
}

// A key change for another key is checked by the card against that key's value: it takes
// it only while the key is still the factory key.
TEST_F(CardLayerTest, ChangeOfAnotherKeyNeedsTheFactoryKey) {
    // Formatting has already put keys.cardRead into key 1, so the condition for the change no
    // longer holds.
    ASSERT_TRUE(Format());
    ASSERT_TRUE(card->SelectApplication());
    ASSERT_TRUE(card->Authenticate(0, keys.appMaster, session));
    Forget();
    EXPECT_FALSE(card->ChangeKey(session, 1, keys.stampRead, false));
    ASSERT_EQ(Frames().size(), 1u);
    // 1E is the card's integrity error. The frame was sent and refused by the card, not held back
    // by the card layer, and the dump below shows the old key still in place.
    EXPECT_NE(Frames()[0].find(")=1E"), std::string::npos) << Frames()[0];
    EXPECT_EQ(StandIn::DumpValue(Dump(), "app F522B0", "key1"), kCardRead);
}

// A block read is good only as status 00 and exactly 16 bytes. The forged answers are one byte
// short, one byte long, an error alone, nothing, and the right length with status 01.
TEST_F(CardLayerTest, ReadFileAnswerLength) {
    ASSERT_TRUE(Format());
    ASSERT_TRUE(card->SelectApplication());
    ASSERT_TRUE(card->Authenticate(1, keys.cardRead, session));
    uint8_t out[16];
    const std::string sixteen = "31323334353637383930313233343536";
    const std::vector<std::string> answers = {"00" + sixteen.substr(2), "00" + sixteen + "37", "9D",
                                              "-", "01" + sixteen};
    for (const std::string& forged : answers) {
        SCOPED_TRACE(forged);
        lib.Sim("forge " + forged);
        memset(out, 0xEE, sizeof out);
        EXPECT_FALSE(card->ReadFile(1, 0, out));
    }
    lib.Sim("forge 00" + sixteen);
    ASSERT_TRUE(card->ReadFile(1, 0, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "1234567890123456");
    // With no forged answer left, the card itself replies with its stored number. The
    // authentication has outlived the failed reads.
    ASSERT_TRUE(card->ReadFile(1, 0, out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), "0000000000001234");
}

// Both searches go through the card's answer: application ids three bytes at a time, file ids one
// byte each, after a status byte that must not be an error.
TEST_F(CardLayerTest, GetFilesAndApplicationExists) {
    EXPECT_FALSE(card->ApplicationExists());
    ASSERT_TRUE(card->Authenticate(0, KEY_DEFAULT, session));
    // The application can be created with the factory key because this card has not been
    // formatted.
    ASSERT_TRUE(card->CreateApplication());
    EXPECT_TRUE(card->ApplicationExists());
    const struct {
        const char* forged;
        bool exists;
    } listings[] = {
        {"AE", false},              // an error byte alone
        {"-", false},               // nothing
        {"00112233F522B0", true},   // among others
        {"00F522", false},          // a cut id
        {"AF112233445566", false},  // only the first frame is searched
    };
    for (const auto& l : listings) {
        lib.Sim(std::string("forge ") + l.forged);
        EXPECT_EQ(card->ApplicationExists(), l.exists) << l.forged;
    }

    ASSERT_TRUE(card->SelectApplication());
    ASSERT_TRUE(card->Authenticate(0, KEY_DEFAULT, session));
    Forget();
    EXPECT_FALSE(card->GetFiles(1));  // an application without files
    lib.Sim("forge AE");
    EXPECT_FALSE(card->GetFiles(1));
    EXPECT_STREQ(card->LastStatus(), "Authentication error");
    // Status 00 and the files 1 and 2. The next answer carries the same list behind 9D, and there
    // the file must not be found.
    lib.Sim("forge 000102");
    EXPECT_TRUE(card->GetFiles(2));
    lib.Sim("forge 9D0102");
    EXPECT_FALSE(card->GetFiles(2));
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "GetFiles: Result: Operation OK;\t\tfile id(1) bFound= 0\r\n",
                  "GetFiles: Result: Authentication error;\t\tfile id(1) bFound= 0\r\n",
                  "GetFiles: Result: Operation OK;\t\tfile id(2) bFound= 1\r\n",
                  "GetFiles: Result: Permission denied error;\t\tfile id(2) bFound= 0\r\n"}));
}

// A call that fails after one that succeeded: what the earlier answer left in the buffer is
// never taken for the new one.
TEST_F(CardLayerTest, FailedCallAfterASuccessfulOne) {
    ASSERT_TRUE(Format());
    ASSERT_TRUE(card->SelectApplication());
    // Armed after a good selection, so the library's buffer still holds a success when the next
    // call fails.
    lib.Sim("fail rf_cos_command");
    Forget();
    EXPECT_FALSE(card->SelectApplication());
    // The only line: a call that fails in the library reports no result for the selection itself.
    EXPECT_EQ(Lines(), std::vector<std::string>{"Error calling rf_cos_command\r\n"});
    lib.Sim("forge -");
    EXPECT_FALSE(card->SelectApplication());

    // A write whose answer is lost is done on the card but never a success.
    ASSERT_TRUE(Activate());
    ASSERT_TRUE(card->SelectApplication());
    ASSERT_TRUE(card->Authenticate(2, keys.cardWrite, session));
    // Set after the authentication, so that the write is the command it strikes. The card carries
    // it out, but its answer does not arrive.
    lib.Sim("tear 1 lost");
    const uint8_t data[16] = {'L', 'O', 'S', 'T'};
    EXPECT_FALSE(card->WriteFile(1, 16, data));
    EXPECT_EQ(lib.Sim("tears"), "OK 1");
    // Offset 16 is the system number's field. The new text is there although WriteFile returned
    // false, so a caller cannot take false to mean that the card is unchanged.
    EXPECT_EQ(StandIn::FileText(Dump(), 1).substr(16, 4), "LOST");
    EXPECT_FALSE(Activate());  // torn away
}

// A single failed antenna call does not stop the activation: the log shows two calls with 0 and
// one with 1. A failed rf_DESFire_rst does end it, with one debug line.
TEST_F(CardLayerTest, FieldResetAndActivation) {
    lib.Sim("fail rf_antenna_sta");
    EXPECT_TRUE(Activate());
    EXPECT_EQ(lib.Count("rf_antenna_sta(0,0)"), 2);
    EXPECT_EQ(lib.Count("rf_antenna_sta(0,1)"), 1);
    // The reset answer begins with the seven UID bytes in the same order as kUid.
    EXPECT_EQ(memcmp(info.resetAnswer, "\x04\xA1\xB2\xC3\xD4\xE5\xF6", 7), 0);

    Forget();
    lib.Sim("fail rf_DESFire_rst");
    EXPECT_FALSE(Activate());
    EXPECT_EQ(Lines(), std::vector<std::string>{"Error calling rf_DESFire_rst\r\n"});
    // A card of another kind counts as no card at all, just like the empty field after it.
    lib.Sim("card mifare 1A2B3C4D");
    EXPECT_FALSE(Activate());
    lib.Sim("card none");
    EXPECT_FALSE(Activate());
}

}  // namespace
}  // namespace tessera_test
