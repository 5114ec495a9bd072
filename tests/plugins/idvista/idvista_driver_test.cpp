// The Idvista plug-in driven as the server drives it, with the stand-in scanner library.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "idvista_fixture.h"

namespace idvista_test {
namespace {

const char kAutoScanFailed[] = "Idvista: ST_NOT_INITIALIZED : AutoScan returned false\n";
const char kLimitText[] =
    "Idvista:Superado el l\xEDmite de intentos de inicializaci\xF3n. El dispositivo IcarBox no "
    "se podr\xE1 utilizar mientras no se vuelva a conectar y no se reinicie el servicio "
    "VeltDriver.\n";

const char kCard[] =
    "TYPE:IDENTITY#ID_NUMBER:1234X#NAME:ANA#SURNAME:UNO#SURNAME:DOS#DOC_NUMBER:D77#SEX:F#"
    "NATIONALITY:ESP#BIRTHDATE:01/02/1990#EXPIRY:03/04/2030#TEST_UV_FIBRES:OK";

using Texts = std::vector<std::pair<std::string, std::string>>;

Texts Fields(const Response& r) {
    return velt_test::Texts(r.params);
}

std::vector<std::string> EventTexts(const velt_test::RecordingHost& host) {
    std::vector<std::string> out;
    for (const auto& e : host.Events()) out.push_back(e.name + "=" + e.value.value_or("<none>"));
    return out;
}

TEST_F(IdvistaTest, InitialisationSetsThePropertiesInOrder) {
    Load();
    DLLDriver* d = Device("Idvista1", 100, 18);
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"icarInit", "icarSetPropertyNumber(20,18)",
                                        "icarSetPropertyNumber(71,0)", "icarSetPropertyNumber(1,5)",
                                        "icarSetPropertyNumber(57,1)",
                                        "icarSetPropertyNumber(58,1)", "icarProcessCallback"}));
    EXPECT_TRUE(d->Ready());
    EXPECT_EQ(host.EventCount(), 0u);
}

TEST_F(IdvistaTest, InfoAndTechName) {
    Load();
    auto tech = [&] {
        for (const auto& v : plugin->Info())
            if (v.name == "Tech") return v.bytes;
        return std::string("<none>");
    };
    EXPECT_EQ(tech(), "NOT REGISTERED");
    DLLDriver* a = Device("IdvistaA", 100, 0, false);  // no setting
    ASSERT_TRUE(WaitStatus(a, "Ready"));
    EXPECT_EQ(Count("icarSetPropertyNumber(20,-1)"), 1);
    EXPECT_EQ(tech(), "NOT REGISTERED");
    Device("IdvistaB", 101, 18);
    EXPECT_EQ(tech(), "ICAR_VIRTUAL_FOLDER_DEVICE");
    Device("IdvistaC", 102, 12);  // the last one built in the table wins
    EXPECT_EQ(tech(), "ICAR_LUMENERA_100C_DEVICE");
    for (int outside : {6, 11, 13, 15, 24, -1}) {
        Device("IdvistaD" + std::to_string(outside), 110 + outside, outside);
        EXPECT_EQ(tech(), "ICAR_LUMENERA_100C_DEVICE") << outside;
    }
    Device("IdvistaE", 103, 23);
    EXPECT_EQ(Texts(velt_test::Texts(plugin->Info())),
              (Texts{{"Version", "2.0.0.407"},
                     {"Type", "DocumentReader"},
                     {"Tech", "ICAR_ICARBOX_260_VIU_DEVICE"},
                     {"Maker", "ICAR"},
                     {"Operation", "Command"}}));
}

TEST_F(IdvistaTest, ErrorDescriptions) {
    DLLDriver* d = ReadyDevice();
    char text[256];
    d->getErrorDescription(text, 5, L"es");
    EXPECT_STREQ(text, "Test de luz ultravioleta para la detecci\xF3n de fibrillas no validado");
    d->getErrorDescription(text, 1, nullptr);
    EXPECT_STREQ(text, "N\xFAmero de documento no validado");
    for (int code : {0, 10, -1, 1006}) {
        d->getErrorDescription(text, code, nullptr);
        EXPECT_STREQ(text, "Error desconocido") << code;
    }
}

// A library error at each step of the initialisation: its text as ERROR, no icarCleanup,
// and the next turn initialises again.
TEST_F(IdvistaTest, InitialisationErrorAtEachPoint) {
    const char* points[] = {"init", "property 20", "property 71", "property 58", "callback"};
    for (const char* point : points) {
        SCOPED_TRACE(point);
        Sim("reset");
        Sim(std::string("error ") + point + " times 1 Fallo en " + point);
        Load();
        DLLDriver* d = Device("Idvista1", 100);
        ASSERT_TRUE(WaitStatus(d, "Ready"));
        EXPECT_EQ(EventTexts(host),
                  std::vector<std::string>{std::string("ERROR=Fallo en ") + point});
        EXPECT_EQ(Count("icarCleanup"), 0);
        EXPECT_EQ(Count("icarInit"), 2);
        // The first failure was inicio's: not counted, nothing logged.
        EXPECT_EQ(CountLog(kAutoScanFailed), 0);
        Response r = Call(d, "ReadDocument");
        EXPECT_EQ(r.code, 1006);  // nothing on the glass, but the library works
        ASSERT_EQ(plugin->Finish(), 0);
        plugin.reset();
        host.ClearEvents();
    }
}

TEST_F(IdvistaTest, NoScannerGivesUpAfterFourRetries) {
    Sim("unplug");
    Load();
    DLLDriver* d = Device("Idvista1", 100);
    // A request made meanwhile waits; once the device has given up it is answered.
    ASSERT_TRUE(Invoke(d, "ReadDocument"));
    Response first;
    ASSERT_TRUE(Collect(d, first, Ms(10000)));
    EXPECT_EQ(first.code, 1006);
    EXPECT_EQ(CountLog(kAutoScanFailed), 4);
    EXPECT_EQ(CountLog(kLimitText), 1);
    auto log = host.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), kLimitText);
    // inicio's attempt and four retries, each with the library's text.
    EXPECT_EQ(EventTexts(host), std::vector<std::string>(5, "ERROR=ICAR: scanner not connected"));
    EXPECT_EQ(Status(d), "Error");
    EXPECT_FALSE(d->Ready());
    // Past the limit nothing is tried again and every request is answered at once.
    Sim("plug");
    EXPECT_EQ(Call(d, "ReadDocument").code, 1006);
    EXPECT_EQ(Call(d, "Other").code, 1005);
    EXPECT_EQ(Count("icarInit"), 5);
    EXPECT_EQ(Count("icarProcess"), 0);
    EXPECT_EQ(CountLog(kLimitText), 1);
    EXPECT_EQ(Status(d), "Error");
}

TEST_F(IdvistaTest, ReadWithPhoto) {
    DLLDriver* d = ReadyDevice();
    const std::string photo = SampleDir() + "1_card_valid.bmp";
    QueueDocument(kCard, photo);
    Response r = Call(d, "ReadDocument");
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.action, "ReadDocument");
    EXPECT_EQ(r.code, 0);
    const std::string file = ReadFile(photo);
    Texts expected{{"DNI_NUMBER", "1234X"},   {"DNI_FIRSTNAME", "ANA"},
                   {"DOC_NUMBER", "D77"},     {"SEX", "F"},
                   {"NATIONALITY", "ESP"},    {"BIRTHDATE", "01/02/1990"},
                   {"EXPIRY", "03/04/2030"},  {"DOC_IS_DNI", "1"},
                   {"DOC_IS_PASSPORT", "0"},  {"DNI_SURNAMES", "UNO DOS"},
                   {"FotoWidth", "30"},       {"FotoHeight", "40"},
                   {"Foto", file.substr(54)}, {"DOC_VALIDATED", "1"},
                   {"ERROR_CODE", "0"}};
    EXPECT_EQ(Fields(r), expected);
    for (const auto& v : r.params) EXPECT_EQ(v.type, v.name == "Foto" ? 1 : 0) << v.name;
    EXPECT_TRUE(WaitStatus(d, "Ready"));  // the worker goes back to ready after it answers
    EXPECT_EQ(WaitCount("icarDeleteOutput", 1), 1);  // and hands the output back after that
    EXPECT_EQ(Count("icarCleanup"), 0);
    EXPECT_EQ(host.EventCount(), 0u);
    auto debug = DebugTexts();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "fnCallback OK"), debug.end());
    EXPECT_NE(
        std::find(debug.begin(), debug.end(), "Idvista::process() :  ST_READING_DOCUMENT ..."),
        debug.end());
}

// SendFoto, read as a decimal number, turns the photo on (> 0) or off, and stays until a
// request carries it again.
TEST_F(IdvistaTest, SendFotoTable) {
    DLLDriver* d = ReadyDevice();
    struct Step {
        Params params;
        bool photo;
    } steps[] = {
        {{}, true},                     // on by default
        {{{"SendFoto", "0"}}, false},   //
        {{}, false},                    // stays off
        {{{"SendFoto", "2"}}, true},    //
        {{{"SendFoto", "no"}}, false},  // no digits: 0
        {{{"SendFoto", " +3x"}}, true},
        {{{"SendFoto", ""}}, false},
        {{{"sendfoto", "1"}}, false},  // the name must match exactly
        {{{"SendFoto", "-1"}}, false},
        {{{"SendFoto", "\t1"}}, true},
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        QueueDocument("DOC_NUMBER:N" + std::to_string(i), SampleDir() + "2_passport_uv_fail.bmp");
        Response r = Call(d, "ReadDocument", s.params);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.Find("Foto") != nullptr, s.photo);
        EXPECT_EQ(r.Find("FotoWidth") != nullptr, s.photo);
        EXPECT_EQ(r.Find("FotoHeight") != nullptr, s.photo);
    }
}

// An action named otherwise, letter case included, is refused and changes nothing.
TEST_F(IdvistaTest, OtherActionsGetUnknownCommand) {
    DLLDriver* d = ReadyDevice();
    QueueDocument("DOC_NUMBER:1", SampleDir() + "1_card_valid.bmp");
    EXPECT_EQ(Call(d, "readdocument", {{"SendFoto", "0"}}).code, 1005);
    EXPECT_EQ(Call(d, "ReadDocument ").code, 1005);
    EXPECT_EQ(Count("icarProcess"), 0);
    EXPECT_TRUE(WaitStatus(d, "Ready"));  // the worker goes back to ready after it answers
    // The refused request's SendFoto was still taken.
    Response r = Call(d, "ReadDocument");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.Find("Foto"), nullptr);
}

TEST_F(IdvistaTest, LibraryErrorWhileReading) {
    DLLDriver* d = ReadyDevice();
    Sim("error process times 1 Atasco de papel");
    QueueDocument(kCard);
    Response r = Call(d, "ReadDocument");
    EXPECT_EQ(r.code, 1006);
    EXPECT_TRUE(r.params.empty());
    EXPECT_EQ(EventTexts(host),
              (std::vector<std::string>{"ERROR=Atasco de papel", "ERROR=ERR_OPERATION_FAILURE"}));
    // After icarProcess: the output handed back, the library shut down, then at once a new
    // initialisation (the last two after the answer).
    std::vector<std::string> calls;
    std::vector<std::string>::iterator at;
    WaitUntil(
        [&] {
            calls = Calls();
            at = std::find(calls.begin(), calls.end(), "icarProcess");
            return at != calls.end() && calls.end() - at >= 4;
        },
        Ms(5000));
    ASSERT_NE(at, calls.end());
    ASSERT_GE(calls.end() - at, 4);
    EXPECT_EQ(at[1], "icarDeleteOutput");
    EXPECT_EQ(at[2], "icarCleanup");
    EXPECT_EQ(at[3], "icarInit");
    EXPECT_EQ(Count("icarCleanup"), 1);
    EXPECT_EQ(Count("icarDeleteOutput"), 1);
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    EXPECT_EQ(CountLog(kAutoScanFailed), 0);
    auto debug = DebugTexts();
    EXPECT_NE(std::find(debug.begin(), debug.end(), "fnCallback ERROR"), debug.end());
    // The document is still there for the next read.
    r = Call(d, "ReadDocument");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["DOC_NUMBER"], "D77");
}

TEST_F(IdvistaTest, LibraryErrorWithoutText) {
    DLLDriver* d = ReadyDevice();
    Sim("error process");
    EXPECT_EQ(Call(d, "ReadDocument").code, 1006);
    EXPECT_EQ(EventTexts(host),
              (std::vector<std::string>{"ERROR=", "ERROR=ERR_OPERATION_FAILURE"}));
}

// No document number (no text, an empty text, a text without the item): one ERROR and
// 1006; the library stays initialised and the photo is dropped.
TEST_F(IdvistaTest, NoDocumentNumber) {
    DLLDriver* d = ReadyDevice();
    Sim("nodocument");
    QueueDocument("", SampleDir() + "1_card_valid.bmp");
    QueueDocument(ReadFile(SampleDir() + "4_card_no_number.txt"), SampleDir() + "1_card_valid.bmp");
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        host.ClearEvents();
        Response r = Call(d, "ReadDocument");
        EXPECT_EQ(r.code, 1006);
        EXPECT_TRUE(r.params.empty());
        EXPECT_EQ(EventTexts(host), std::vector<std::string>{"ERROR=ERR_OPERATION_FAILURE"});
        EXPECT_TRUE(WaitStatus(d, "Ready"));  // the worker goes back to ready after it answers
    }
    EXPECT_EQ(WaitCount("icarDeleteOutput", 3), 3);
    EXPECT_EQ(Count("icarCleanup"), 0);
    // The next read starts without the dropped photo.
    QueueDocument("DOC_NUMBER:1");
    Response r = Call(d, "ReadDocument");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.Find("Foto"), nullptr);
}

// A read the library cut short gives what it holds: the fields up to the cut.
TEST_F(IdvistaTest, PartialText) {
    DLLDriver* d = ReadyDevice();
    const std::string text = "NAME:ANA#DOC_NUMBER:ZZA0001#SEX:F";
    const std::string file = scratch + "partial.txt";
    std::ofstream(file) << text;
    Sim("document " + file + " cut " + std::to_string(text.find("DOC")));      // before it
    Sim("document " + file + " cut " + std::to_string(text.find("ZZA") + 4));  // inside it
    EXPECT_EQ(Call(d, "ReadDocument").code, 1006);
    Response r = Call(d, "ReadDocument");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Fields(r), (Texts{{"DNI_FIRSTNAME", "ANA"},
                                {"DOC_NUMBER", "ZZA0"},
                                {"DOC_IS_DNI", "0"},
                                {"DOC_IS_PASSPORT", "0"},
                                {"DNI_SURNAMES", ""},
                                {"DOC_VALIDATED", "1"},
                                {"ERROR_CODE", "0"}}));
}

// More items than a response holds: the tail (photo and validation) still arrives.
TEST_F(IdvistaTest, LongFieldTextKeepsTheTail) {
    DLLDriver* d = ReadyDevice();
    std::string text = "DOC_NUMBER:0";
    for (int i = 1; i < 45; ++i) text += "#NAME:N" + std::to_string(i);
    text += "#TEST_UV_PATTERNS:FAIL";
    QueueDocument(text, SampleDir() + "1_card_valid.bmp");
    Response r = Call(d, "ReadDocument");
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.params.size(), 40u);
    EXPECT_EQ(r.params[31].bytes, "N31");
    EXPECT_EQ(r.params[32].name, "DOC_IS_DNI");
    EXPECT_EQ(r.params[35].name, "FotoWidth");
    EXPECT_EQ(r.params[37].name, "Foto");
    EXPECT_EQ(r.params[38].name + "=" + r.params[38].bytes, "DOC_VALIDATED=0");
    EXPECT_EQ(r.params[39].name + "=" + r.params[39].bytes, "ERROR_CODE=6");
}

// A long value reaches the client as element content, so it is escaped here.
TEST_F(IdvistaTest, LongValuesAreEscaped) {
    DLLDriver* d = ReadyDevice();
    const std::string shortValue = "A&B<C";
    const std::string longValue(70, 'x');
    QueueDocument("DOC_NUMBER:" + shortValue + "#NAME:" + longValue + "<&>");
    Response r = Call(d, "ReadDocument");
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["DOC_NUMBER"], shortValue);
    EXPECT_EQ(r.ByName()["DNI_FIRSTNAME"], longValue + "&lt;&amp;&gt;");
}

// ---- cancel and stop around a read the library is still busy with ----

// A request withdrawn before the device took it (the device still initialising) is never
// answered.
TEST_F(IdvistaTest, AbortBeforeTheDeviceTookTheRequest) {
    Sim("unplug");
    Load(std::string(), "0.2");  // retries 1 s apart
    DLLDriver* d = Device("Idvista1", 100);
    ASSERT_TRUE(host.WaitForLog(kAutoScanFailed, Ms(5000)));
    ASSERT_TRUE(Invoke(d, "ReadDocument"));
    ASSERT_TRUE(Invoke(d, ""));
    Sim("plug");
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    Response r;
    EXPECT_FALSE(Collect(d, r, Ms(300)));
    EXPECT_EQ(Count("icarProcess"), 0);
}

// The library cannot be interrupted: an Abort during the read leaves it to end, and the
// answer still reaches the client.
TEST_F(IdvistaTest, AbortDuringARead) {
    DLLDriver* d = ReadyDevice();
    Sim("hold");
    QueueDocument(kCard);
    ASSERT_TRUE(Invoke(d, "ReadDocument"));
    ASSERT_TRUE(WaitUntil([&] { return Sim("held") == "OK 1"; }, Ms(5000)));
    EXPECT_EQ(Status(d), "Busy");
    ASSERT_TRUE(Invoke(d, ""));
    Sim("release");
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(5000)));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["DOC_NUMBER"], "D77");
    EXPECT_TRUE(WaitStatus(d, "Ready"));
}

// A new ReadDocument during a read: the old answer is dropped (its events still go out) and
// the new read follows.
TEST_F(IdvistaTest, NewRequestDuringARead) {
    DLLDriver* d = ReadyDevice();
    Sim("hold");
    QueueDocument("NAME:NO NUMBER");
    QueueDocument("DOC_NUMBER:SECOND");
    ASSERT_TRUE(Invoke(d, "ReadDocument"));
    ASSERT_TRUE(WaitUntil([&] { return Sim("held") == "OK 1"; }, Ms(5000)));
    ASSERT_TRUE(Invoke(d, "ReadDocument", {{"SendFoto", "0"}}));
    Sim("release");
    Response r;
    ASSERT_TRUE(Collect(d, r, Ms(5000)));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["DOC_NUMBER"], "SECOND");
    EXPECT_EQ(EventTexts(host), std::vector<std::string>{"ERROR=ERR_OPERATION_FAILURE"});
    EXPECT_EQ(Count("icarProcess"), 2);
    EXPECT_FALSE(Collect(d, r, Ms(200)));
}

// Stop waits for a read in progress, then shuts the library down.
TEST_F(IdvistaTest, StopWaitsForARead) {
    DLLDriver* d = ReadyDevice();
    Sim("hold");
    QueueDocument(kCard);
    ASSERT_TRUE(Invoke(d, "ReadDocument"));
    ASSERT_TRUE(WaitUntil([&] { return Sim("held") == "OK 1"; }, Ms(5000)));
    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        EXPECT_EQ(plugin->Finish(), 0);
        finished = true;
    });
    EXPECT_FALSE(WaitUntil([&] { return finished.load(); }, Ms(200)));
    EXPECT_EQ(Count("icarCleanup"), 0);
    Sim("release");
    stopper.join();
    EXPECT_EQ(Count("icarCleanup"), 1);
    EXPECT_EQ(Count("icarDeleteOutput"), 1);
}

// ---- loading ----

class IdvistaLoadTest : public IdvistaTest {
  protected:
    // The stand-in is not loaded by the test here: loaded, it would answer the plug-in's
    // search for libICAR.so by name.
    bool WithStandin() const override { return false; }
    // A folder with a copy of the plug-in and, when given, a library as libICAR.so.
    std::string Folder(const std::string& standin) {
        const std::string dir = scratch + "lib/";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(BuildLib() + "/libidvista.so", dir + "libidvista.so");
        if (!standin.empty()) std::filesystem::copy_file(standin, dir + "libICAR.so");
        return dir + "libidvista.so";
    }
    // init's thrown code, 0 when it returned a device.
    int InitCode() {
        try {
            plugin->Init("Idvista1", 100);
        } catch (int code) {
            return code;
        }
        return 0;
    }
};

TEST_F(IdvistaLoadTest, NoLibrary) {
    Load(Folder(""));
    EXPECT_EQ(InitCode(), 1013);
    auto log = host.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("libICAR.so: cannot open shared object file"), std::string::npos)
        << log[0];
}

TEST_F(IdvistaLoadTest, LibraryWithoutAnEntryPoint) {
    Load(Folder(BuildLib() + "/libICAR_nocleanup.so"));
    EXPECT_EQ(InitCode(), 1013);
    auto log = host.LogLines();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("undefined symbol: icarCleanup"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace idvista_test
