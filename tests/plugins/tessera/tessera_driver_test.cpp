// The Tessera plug-in driven as the server drives it, with the stand-in reader library and
// its simulated cards.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "tessera_fixture.h"

namespace tessera_test {
namespace {

const char kAutoScanFailed[] =
    "Tessera::process() :  ST_NOT_INITIALIZED : AutoScan returned false\n";
const char kLoadFailed[] = "Load MasterRD.dll failed !";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A chunk "000000YYYY-MM-DD" and "00000000HH:MM:SS" as a local time.
time_t StampTime(const std::string& date, const std::string& time) {
    struct tm t = {};
    t.tm_isdst = -1;
    if (sscanf(date.c_str() + 6, "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3) return -1;
    if (sscanf(time.c_str() + 8, "%d:%d:%d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3) return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return mktime(&t);
}

std::vector<std::string> EventTexts(const velt_test::RecordingHost& host) {
    std::vector<std::string> out;
    for (const auto& e : host.Events()) out.push_back(e.name + "=" + e.value.value_or("<none>"));
    return out;
}

TEST_F(TesseraTest, InfoStatusAndOpening) {
    Load();
    EXPECT_EQ(velt_test::Texts(plugin->Info()),
              (std::vector<std::pair<std::string, std::string>>{{"Version", "1.2.0.0"},
                                                                {"Type", "CardReaderWriter"},
                                                                {"Tech", "MIFARE|DESFIRE"},
                                                                {"Maker", "StrongLink"},
                                                                {"Operation", "Command"}}));
    DLLDriver* d = Device();
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    EXPECT_TRUE(d->Ready());
    EXPECT_EQ(CountDebug("Tessera::Ready()\n"), 1);
    const auto calls = lib.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "rf_init_com(1,19200)");
    EXPECT_EQ(calls[1], "rf_light(0,0)");
    // Any other action is answered at once and leaves the device ready.
    Response r = Call(d, "Format");
    EXPECT_EQ(r.code, 1005);
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(Status(d), "Ready");
    EXPECT_EQ(host.EventCount(), 0u);
    // Finishing closes the port.
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_EQ(lib.Calls().back(), "rf_ClosePort");
    EXPECT_EQ(Status(d), "Error");
}

TEST_F(TesseraTest, NewCardIsFormattedInOnePass) {
    DLLDriver* d = ReadyDevice();
    Sim(std::string("card desfire ") + kUid);
    const time_t before = time(nullptr);
    Response r = Call(d, "WriteCard",
                      {{"Tarjeta", "1234"}, {"Sistema", "ABCDEFGHIJKLMNOPQRST"}, {"Other", "x"}});
    const time_t after = time(nullptr);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "WriteCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(velt_test::Texts(r.params), (std::vector<std::pair<std::string, std::string>>{
                                              {"CardSN", kUid}, {"CardSize", "14"}}));
    EXPECT_EQ(EventTexts(host), std::vector<std::string>{std::string("Tag=") + kUid});
    EXPECT_EQ(lib.Count("rf_DESFire_rst"), 1);  // one pass

    const std::string dump = Dump();
    EXPECT_EQ(StandIn::DumpValue(dump, "", "key"), kKeys.at("KEY_MASTER"));
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "settings"), "09");
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "keys"), "4");
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key0"), Upper(kKeys.at("KEY_APP_MASTER")));
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key1"), Upper(kKeys.at("KEY_CARD_READ")));
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key2"), Upper(kKeys.at("KEY_CARD_WRITE")));
    EXPECT_EQ(StandIn::DumpValue(dump, "app F522B0", "key3"), Upper(kKeys.at("KEY_STAMP_READ")));
    EXPECT_EQ(StandIn::DumpValue(dump, "file 1 ", "rights"), "FF12");
    EXPECT_EQ(StandIn::DumpValue(dump, "file 2 ", "rights"), "FF32");
    EXPECT_EQ(StandIn::DumpValue(dump, "file 1 ", "size"), "64");
    EXPECT_EQ(StandIn::DumpValue(dump, "file 2 ", "comm"), "00");
    EXPECT_EQ(
        StandIn::FileText(dump, 1),
        std::string("0000000000001234ABCDEFGHIJKLMNOP0000000000000000") + std::string(16, '\0'));
    const std::string stamp = StandIn::FileText(dump, 2);
    ASSERT_EQ(stamp.size(), 64u);
    EXPECT_EQ(stamp.substr(0, 16), std::string(16, '\0'));
    const time_t stamped = StampTime(stamp.substr(16, 16), stamp.substr(32, 16));
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    EXPECT_EQ(stamp.substr(48), "0000000100000361");

    // The lamp after the success: beep, lit, off; then ready.
    EXPECT_TRUE(WaitStatus(d, "Ready"));
    auto calls = lib.Calls();
    auto beep = std::find(calls.begin(), calls.end(), "rf_beep(0,20)");
    ASSERT_NE(beep, calls.end());
    ASSERT_GE(calls.end() - beep, 3);
    EXPECT_EQ(*(beep + 1), "rf_light(0,2)");
    EXPECT_EQ(*(beep + 2), "rf_light(0,0)");

    // No key, in either case, in anything the plug-in gave out.
    const std::string out = Outputs({r});
    for (const auto& k : kKeys) {
        EXPECT_EQ(out.find(Upper(k.second)), std::string::npos) << k.first;
        EXPECT_EQ(out.find(Lower(k.second)), std::string::npos) << k.first;
    }
}

TEST_F(TesseraTest, FormattedCardIsRewrittenAndRead) {
    DLLDriver* d = ReadyDevice();
    Sim(std::string("card desfire ") + kUid);
    ASSERT_EQ(Call(d, "WriteCard", {{"Tarjeta", "1"}}).code, 0);
    const std::string stamp = StandIn::FileText(Dump(), 2);
    Sim("calls clear");

    Response w = Call(d, "WriteCard", {{"Tarjeta", "5555"}, {"Version", "7"}});
    ASSERT_EQ(w.code, 0);
    EXPECT_EQ(lib.Count("rf_cos_command(0,CA"), 0);
    EXPECT_EQ(lib.Count("rf_cos_command(0,CD"), 0);
    const std::string dump = Dump();
    EXPECT_EQ(StandIn::FileText(dump, 2), stamp);  // the first format's stamp stays
    EXPECT_EQ(StandIn::FileText(dump, 1).substr(0, 48),
              "000000000000555500000000000000000000000000000007");

    host.ClearEvents();
    Response r = Call(d, "ReadCard");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(velt_test::Texts(r.params),
              (std::vector<std::pair<std::string, std::string>>{{"CardSN", kUid},
                                                                {"CardSize", "14"},
                                                                {"Tarjeta", "0000000000005555"},
                                                                {"Sistema", "0000000000000000"},
                                                                {"Version", "0000000000000007"}}));
    EXPECT_EQ(EventTexts(host), std::vector<std::string>{std::string("Tag=") + kUid});
    EXPECT_NE(DebugText().find("LECTURA OK : pInfo->cardNumber = 0000000000005555\r\n"),
              std::string::npos);
}

// When the DESFire read fails the same pass reads the 4-byte UID of cascade level 1.
TEST_F(TesseraTest, ReadFallsBackToTheUid) {
    const struct {
        const char* card;
        const char* number;
    } cases[] = {
        {"card mifare 1A2B3C4D", "1295788826"},
        {"card desfire 04A1B2C3D4E5F6", "2996896904"},  // new card: 88 04 A1 B2
    };
    DLLDriver* d = ReadyDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.card);
        Sim(c.card);
        host.ClearEvents();
        Response r = Call(d, "ReadCard");
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(velt_test::Texts(r.params), (std::vector<std::pair<std::string, std::string>>{
                                                  {"CardSN", c.number},
                                                  {"CardSize", std::to_string(strlen(c.number))},
                                                  {"Tarjeta", ""},
                                                  {"Sistema", ""},
                                                  {"Version", ""}}));
        EXPECT_EQ(EventTexts(host), std::vector<std::string>{std::string("Tag=") + c.number});
    }
    EXPECT_EQ(lib.Count("rf_request(0,82)"), 2);
}

TEST_F(TesseraTest, SerialNumberSettings) {
    DLLDriver* d = ReadyDevice({{"SN_INVERT_ORDER", "1"}, {"SN_HEXADECIMAL", "0"}});
    Sim(std::string("card desfire ") + kUid);
    Response r = Call(d, "WriteCard");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(Values(r)["CardSN"], "69495546249912580");
    EXPECT_EQ(Values(r)["CardSize"], "17");
    // Missing numbers are written as sixteen '0'.
    EXPECT_EQ(StandIn::FileText(Dump(), 1).substr(0, 48), std::string(48, '0'));
}

TEST_F(TesseraTest, NoCardNinePassesThenReopen) {
    DLLDriver* d = ReadyDevice();
    for (const char* action : {"WriteCard", "ReadCard"}) {
        SCOPED_TRACE(action);
        Sim("calls clear");
        Response r = Call(d, action);
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.code, 1006);
        EXPECT_TRUE(r.params.empty());
        EXPECT_EQ(lib.Count("rf_DESFire_rst"), 9);
        EXPECT_EQ(lib.Count("rf_request"), std::string(action) == "ReadCard" ? 9 : 0);
        // The reader is opened again.
        ASSERT_TRUE(WaitUntil([&] { return lib.Count("rf_init_com(1,19200)") == 1; }, Ms(5000)));
        EXPECT_TRUE(WaitStatus(d, "Ready"));
    }
    EXPECT_EQ(host.EventCount(), 0u);
}

TEST_F(TesseraTest, ReaderOffUntilItIsBack) {
    DLLDriver* d = ReadyDevice();
    Sim("reader 1 off");
    Response r = Call(d, "ReadCard");
    EXPECT_EQ(r.code, 1006);
    // It keeps trying to open the reader, reporting "Error" meanwhile.
    ASSERT_TRUE(WaitUntil([&] { return lib.Count("rf_init_com") >= 4; }, Ms(10000)));
    EXPECT_EQ(Status(d), "Error");
    EXPECT_FALSE(d->Ready());
    EXPECT_GE(CountDebug("Open port error!"), 2);
    EXPECT_GE(CountDebug(kAutoScanFailed), 2);
    Sim("reader 1 on");
    EXPECT_TRUE(WaitStatus(d, "Ready"));
    Sim("card mifare 1A2B3C4D");
    EXPECT_EQ(Call(d, "ReadCard").code, 0);
}

// Set-up failures keep the device out of service ("Error"), and each says why.
TEST_F(TesseraTest, SetupFailures) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> settings;
        std::string debug;  // written again at every attempt
        std::string log;    // written once
    };
    const std::vector<Case> cases = {
        {"no port", {{"Puerto", "-"}}, "RegKey Puerto not found", ""},
        {"keys",
         {{"KEY_MASTER", "-"}, {"KEY_CARD_READ", "31A2B3C4D5E6F7"}, {"KEY_STAMP_READ", "zz"}},
         kAutoScanFailed,
         "Tessera: Tessera1: the settings KEY_MASTER, KEY_CARD_READ, KEY_STAMP_READ are missing "
         "or not 16 hexadecimal digits"},
        {"no reader on the port", {{"Puerto", "4"}}, "Open port error!", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load();
        DLLDriver* d = Device(c.settings);
        ASSERT_TRUE(WaitUntil([&] { return CountDebug(kAutoScanFailed) >= 3; }, Ms(10000)));
        EXPECT_EQ(Status(d), "Error");
        EXPECT_FALSE(d->Ready());
        EXPECT_GE(CountDebug(c.debug), 3);
        auto log = host.LogLines();
        if (c.log.empty()) {
            EXPECT_TRUE(log.empty());
        } else {
            EXPECT_EQ(log, std::vector<std::string>{c.log});
        }
        const std::string out = Outputs({});
        for (const auto& k : kKeys) EXPECT_EQ(Lower(out).find(Lower(k.second)), std::string::npos);
        ASSERT_EQ(plugin->Finish(), 0);
        plugin.reset();
        host.ClearLog();
        std::remove((scratch + "debug.txt").c_str());
    }
}

TEST_F(TesseraTest, LibraryBinding) {
    const struct {
        const char* variant;
        bool ready;
        const char* reason;  // in the log line when it does not bind
    } cases[] = {
        {"MasterRD_nosnr", true, ""},  // the one name that may be missing
        {"MasterRD_nodesfire", false, "rf_DESFire_rst"},
        {"", false, "libMasterRD.so"},  // no library beside the plug-in
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        Load(PluginCopy(c.variant));
        DLLDriver* d = Device();
        if (c.ready) {
            EXPECT_TRUE(WaitStatus(d, "Ready"));
            EXPECT_EQ(CountDebug(kLoadFailed), 0);
            EXPECT_TRUE(host.LogLines().empty());
        } else {
            ASSERT_TRUE(WaitUntil([&] { return CountDebug(kAutoScanFailed) >= 2; }, Ms(10000)));
            EXPECT_EQ(Status(d), "Error");
            EXPECT_EQ(CountDebug(kLoadFailed), 1);
            auto log = host.LogLines();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].rfind("Tessera: Tessera1: libMasterRD.so", 0), 0u) << log[0];
            EXPECT_NE(log[0].find(c.reason), std::string::npos) << log[0];
            // The failed binding is silent at every later attempt.
            EXPECT_EQ(CountDebug("RegKey Puerto"), 0);
            EXPECT_EQ(CountDebug("Open port error!"), 0);
        }
        ASSERT_EQ(plugin->Finish(), 0);
        plugin.reset();
        host.ClearLog();
        std::remove((scratch + "debug.txt").c_str());
    }
    // The stand-in of the build was never touched: each copy loaded its own library.
    EXPECT_EQ(lib.Count("rf_init_com"), 0);
}

// A chunk write torn from the field is written again, whole, once the card is back.
TEST_F(TesseraTest, TornWriteIsCompletedWhenTheCardIsBack) {
    DLLDriver* d = ReadyDevice({}, "1");  // retries 400 ms apart: time to lay the card back
    Sim(std::string("card desfire ") + kUid);
    ASSERT_EQ(Call(d, "WriteCard", {{"Tarjeta", "1"}}).code, 0);
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    host.ClearEvents();
    // select, two authentication passes, then the chunks: the second chunk tears.
    Sim("tear 5");
    ASSERT_TRUE(Invoke(d, "WriteCard", {{"Tarjeta", "22"}, {"Sistema", "33"}, {"Version", "44"}}));
    ASSERT_TRUE(WaitUntil([&] { return Sim("tears") == "OK 1"; }, Ms(10000)));
    EXPECT_EQ(StandIn::FileText(Dump(), 1).substr(16, 16), std::string(16, '0'));
    EXPECT_EQ(host.EventCount(), 0u);
    Sim(std::string("card desfire ") + kUid);  // the same card, as it was left
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(10000)));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(StandIn::FileText(Dump(), 1).substr(0, 48),
              "000000000000002200000000000000330000000000000044");
    EXPECT_EQ(host.EventCount(), 1u);
}

// The last chunk is written but its answer is lost: never answered as a success.
TEST_F(TesseraTest, LostAnswerIsNeverASuccess) {
    DLLDriver* d = ReadyDevice();
    Sim(std::string("card desfire ") + kUid);
    ASSERT_EQ(Call(d, "WriteCard").code, 0);
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    host.ClearEvents();
    Sim("tear 7 lost");
    Response r = Call(d, "WriteCard", {{"Tarjeta", "9"}});
    EXPECT_EQ(r.code, 1006);
    EXPECT_EQ(host.EventCount(), 0u);
    EXPECT_EQ(Sim("tears"), "OK 1");
    // The card took every chunk, the last one too.
    EXPECT_EQ(StandIn::FileText(Dump(), 1).substr(0, 16), "0000000000000009");
}

// A WriteCard given up while no card is there never writes a card laid afterwards, not even
// one laid while the pass that was under way activates it.
TEST_F(TesseraTest, AbortedWriteLeavesALaterCardBlank) {
    DLLDriver* d = ReadyDevice({}, "1");
    ASSERT_TRUE(Invoke(d, "WriteCard", {{"Tarjeta", "1"}}));
    ASSERT_TRUE(WaitUntil([&] { return lib.Count("rf_DESFire_rst") >= 1; }, Ms(5000)));
    ASSERT_TRUE(Invoke(d, ""));  // the client's Abort
    Sim(std::string("card desfire ") + kUid);
    // The next request is served (the blank card read by its UID), and it is the only
    // answer that comes.
    Response r = Call(d, "ReadCard");
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(Values(r)["CardSN"], "2996896904");
    Response more;
    EXPECT_FALSE(Collect(d, more, Ms(0)));
    const std::string dump = Dump();
    EXPECT_EQ(StandIn::DumpValue(dump, "", "key"), "0000000000000000");
    EXPECT_EQ(dump.find("; app"), std::string::npos) << dump;
    EXPECT_EQ(lib.Count("rf_cos_command(0,C4"), 0);
    EXPECT_EQ(lib.Count("rf_cos_command(0,0A"), 0);
    EXPECT_TRUE(WaitStatus(d, "Ready"));
}

// A WriteCard given up while its pass is activating a card: that card is not touched.
TEST_F(TesseraTest, WriteGivenUpDuringTheActivation) {
    DLLDriver* d = ReadyDevice();
    Sim(std::string("card desfire ") + kUid);
    Sim("hold rf_DESFire_rst");
    ASSERT_TRUE(Invoke(d, "WriteCard", {{"Tarjeta", "1"}}));
    ASSERT_TRUE(WaitUntil([&] { return Sim("held") == "OK 1"; }, Ms(5000)));
    ASSERT_TRUE(Invoke(d, ""));  // the client's Abort
    Sim("release");
    Response r = Call(d, "ReadCard");
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(Values(r)["CardSN"], "2996896904");  // still blank: read by its UID
    EXPECT_EQ(Dump(), std::string("OK desfire ") + kUid + " key=0000000000000000 settings=0F");
    EXPECT_EQ(lib.Count("rf_cos_command(0,0A"), 0);
}

// A new request replaces a write that keeps failing: only the new one is answered.
TEST_F(TesseraTest, NewRequestReplacesAFailingWrite) {
    DLLDriver* d = ReadyDevice();
    Sim("card mifare 1A2B3C4D");  // no DESFire: every write pass fails
    ASSERT_TRUE(Invoke(d, "WriteCard"));
    ASSERT_TRUE(WaitUntil([&] { return lib.Count("rf_DESFire_rst") >= 2; }, Ms(5000)));
    Response r = Call(d, "ReadCard");
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Values(r)["CardSN"], "1295788826");
    Response more;
    EXPECT_FALSE(Collect(d, more, Ms(0)));
}

}  // namespace
}  // namespace tessera_test
