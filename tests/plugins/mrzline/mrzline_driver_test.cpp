// The plug-in through dlopen on a recording host, its reader simulated on COM2 of a ports
// folder. Long timers run at 1/20 (VELT_TIME_SCALE=0.05): start-up retried every 250 ms.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mrz_bench.h"
#include "plugin_loader.h"
#include "recording_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using velt_test::Ms;
using velt_test::RecordedEvent;

constexpr int kDeviceId = 110;
constexpr char kDevice[] = "Mrz1";
// Printed after a start-up attempt that fails, so the number of times it stands in the debug file
// is the number of failed attempts so far.
constexpr char kNotInitialised[] =
    "Mrzline::process() :  ST_NOT_INITIALIZED : AutoScan returned false\n";

// A test sets its port, framing and time scale first and calls Start() afterwards, which loads the
// plug-in and initialises the device. Events are then read in order through a cursor that the test
// keeps and hands to Next() or NextDocument().
class MrzlineDriverTest : public ::testing::Test {
  protected:
    // Leaves the plug-in unloaded, so a test can still change the environment and the settings
    // before Start(). The debug file lies in the ports folder of the bench.
    void SetUp() override {
        ASSERT_TRUE(bench.Ready());
        sim = bench.Add(2);
        ASSERT_NE(sim, nullptr);
        debugFile = bench.Ports() + "/debug.txt";
        setenv("VELT_TIME_SCALE", "0.05", 1);
        setenv("VELT_DEBUG_OUTPUT", debugFile.c_str(), 1);
        host.PutInt(kDevice, "Puerto", 2);
    }

    // A test that has finished, unloaded and reset the plug-in itself leaves nothing to do here.
    // Otherwise the order is fixed: Finish() stops the device, Unload() drops the library, and
    // only then are the memory counts of the host final.
    void TearDown() override {
        if (!plugin) return;
        // Taken before Unload(), because the check that the library has left the process needs its
        // path afterwards.
        const std::string path = plugin->Path();
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(path));
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        EXPECT_EQ(host.ForeignFrees(), 0);
    }

    // Returns null when the library does not load, so callers wrap it in ASSERT_TRUE. The check in
    // here is an EXPECT because the ASSERT macros can't be used in a function that returns a
    // value. A test that starts twice must finish, unload and reset the plug-in in between.
    DLLDriver* Start() {
        plugin = std::make_unique<velt_test::PluginLoader>(
            velt_test::PluginLoader::BuiltPlugin("mrzline"), host);
        EXPECT_TRUE(plugin->Loaded()) << plugin->Error();
        if (!plugin->Loaded()) return nullptr;
        device = plugin->Init(kDevice, kDeviceId);
        return device;
    }
    // Starts the device and waits until it reads its reader.
    bool StartReading() { return Start() && WaitStatus("Ready"); }

    // Polls the device until its status has this value and gives false when the time runs out. It
    // needs the device that Start() has set.
    bool WaitStatus(const std::string& value, int timeoutMs = 10000) {
        return velt_test::WaitUntil(
            [&] { return velt_test::StatusValue(device, "Value") == value; }, Ms(timeoutMs));
    }
    // Reads the whole file again at each call, so text written since the last call is seen. A file
    // that does not exist yet gives an empty string, which counts as no match.
    std::string DebugText() const {
        std::ifstream in(debugFile, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The search goes on one character after each match, so overlapping matches count as well:
    // "aa" is found twice in "aaa".
    int DebugCount(const std::string& text) const {
        const std::string all = DebugText();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // The next event from `from` on (any name), or an empty one.
    RecordedEvent Next(size_t& from, int timeoutMs = 5000) {
        // With the cursor at 3 this waits until the host holds four events and then returns the
        // one at index 3. After a timeout the cursor stays where it was, so the next call waits
        // for the same event.
        if (!host.WaitForEventCount(from + 1, Ms(timeoutMs))) return RecordedEvent();
        return host.Events()[from++];
    }
    // The body of the next DocumentReaded, "" when none came.
    std::string NextDocument(size_t& from) {
        // The event is consumed whatever its name is. An unexpected one fails the checks below,
        // but the cursor has moved past it.
        RecordedEvent e = Next(from);
        EXPECT_EQ(e.name, "DocumentReaded");
        EXPECT_EQ(e.deviceId, kDeviceId);
        // The value must be present and blank; an event without a value would compare as
        // different.
        EXPECT_EQ(e.value, std::optional<std::string>(""));
        return e.body.value_or("");
    }
    // Sends in pieces from a thread of its own (each piece waits for the plug-in to read
    // the one before).
    std::future<bool> SendSplit(const std::string& bytes, std::vector<size_t> cuts) {
        // The lambda copies the bytes and the cuts, so the thread does not depend on the caller's
        // variables. The future comes from std::async, so its destructor waits for the thread, and
        // a test that stops early still doesn't leave it running on the simulator.
        return std::async(std::launch::async,
                          [this, bytes, cuts] { return sim->SendSplit(bytes, cuts); });
    }

    // Members are destroyed in reverse order, so the plug-in goes before the host it reports to,
    // and both go before the bench that holds the simulated port.
    mrz_test::MrzBench bench;
    mrz_sim::MrzReaderSim* sim = nullptr;
    std::string debugFile;
    velt_test::RecordingHost host;
    std::unique_ptr<velt_test::PluginLoader> plugin;
    // Set by Start() and not cleared when the plug-in is reset, so it must not be used between an
    // unload and the next Start().
    DLLDriver* device = nullptr;
};

// Builds the exact body of a DocumentReaded event. The values go by position, so there may be at
// most twelve, in the order of the names. Each one is followed by a blank and the tail starts with
// another, which gives the two blanks in "ERROR_CODE='0'  ></Response>". Values are inserted as
// they are, without escaping.
std::string Body(const std::vector<std::string>& values) {
    static const char* const kNames[] = {"DOC_IS_DNI",    "DOC_IS_PASSPORT", "DNI_NUMBER",
                                         "DNI_FIRSTNAME", "DNI_SURNAMES",    "DOC_NUMBER",
                                         "NATIONALITY",   "BIRTHDATE",       "EXPIRY",
                                         "SEX",           "DOC_VALIDATED",   "ERROR_CODE"};
    std::string body = "<Response ";
    for (size_t i = 0; i < values.size(); ++i)
        body += std::string(kNames[i]) + "='" + values[i] + "' ";
    return body + " ></Response>";
}

// The list as the bytes event writes it, in decimal and with a separator after the last item too:
// "AB" becomes "65, 66, ". The loop takes unsigned chars because a byte such as 0xFA would
// otherwise come out negative where char is signed.
std::string ByteList(const std::string& bytes) {
    std::string list;
    for (unsigned char b : bytes) list += std::to_string(b) + ", ";
    return list;
}

// A zone's fillers as element content.
std::string Fillers(const std::string& zone) {
    // Only '<' is replaced, so this suits zones without other markup. Line ends pass through
    // unchanged, as the raw text event keeps them too.
    std::string text;
    for (char c : zone) text += c == '<' ? std::string("&lt;") : std::string(1, c);
    return text;
}

TEST_F(MrzlineDriverTest, ReportsItselfAsAnEventDocumentReader) {
    // Starting is enough here: neither the information nor the error texts need a reader that is
    // already being read.
    ASSERT_TRUE(Start());
    std::vector<std::pair<std::string, std::string>> info = velt_test::Texts(plugin->Info());
    ASSERT_EQ(info.size(), 5u);
    // Only the key of the version is checked, so a new version number does not break the test. The
    // entry is then removed and the other four are compared exactly, order included.
    EXPECT_EQ(info[0].first, "Version");
    info.erase(info.begin());
    EXPECT_EQ(info, (std::vector<std::pair<std::string, std::string>>{{"Type", "DocumentReader"},
                                                                      {"Tech", "ACCESS OCR 32x"},
                                                                      {"Maker", "ACCESS IS"},
                                                                      {"Operation", "Event"}}));
    // The texts are Latin-1, one byte for each accented letter. Codes 1 to 4 have a text of their
    // own; 0, 5 and -1 check that the values around that range get the general one.
    const struct {
        int code;
        const char* text;
    } texts[] = {
        {1, "N\xFAmero de documento no validado"},
        {2, "Fecha de nacimiento no validada"},
        {3, "Fecha de expiraci\xF3n no validada"},
        {4, "L\xEDnea no validada"},
        {0, "Error desconocido"},
        {5, "Error desconocido"},
        {-1, "Error desconocido"},
    };
    for (const auto& t : texts) {
        char text[256];
        // Filled with non-zero bytes, so the comparison can only hold if the call writes the
        // terminator itself.
        memset(text, 'x', sizeof text);
        device->getErrorDescription(text, t.code, L"es");
        EXPECT_STREQ(text, t.text) << t.code;
    }
}

TEST_F(MrzlineDriverTest, DocumentsBecomeDocumentReadedEvents) {
    ASSERT_TRUE(StartReading());
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(DebugCount("AccessOCR32x created\n"), 1);
    EXPECT_GE(DebugCount("Mrzline::Ready()\n"), 1);

    // Starting at 0 also checks that start-up raised no event, since the first one found must
    // already be the document.
    size_t at = 0;
    ASSERT_TRUE(sim->Present(mrz_sim::SpecimenTD1()));
    // This card has no separate personal number: its document number is given as DNI_NUMBER and
    // DOC_NUMBER stays blank.
    EXPECT_EQ(NextDocument(at), Body({"0", "1", "D23145890", "ANNA MARIA", "ERIKSSON", "", "UTO",
                                      "740812", "120415", "F", "1", "0"}));
    ASSERT_TRUE(sim->Present(mrz_sim::SpanishCard()));
    // Here the two numbers differ: the personal one goes to DNI_NUMBER and the number of the card
    // itself to DOC_NUMBER.
    EXPECT_EQ(NextDocument(at), Body({"1", "0", "12345678Z", "LUIS ALBERTO", "GARRIDO MONTERO",
                                      "ABC123456", "ESP", "850317", "300101", "M", "1", "0"}));
    mrz_sim::Document passport = mrz_sim::SpecimenTD3();
    // The bits follow the error codes, so bits 2 and 3 spoil what codes 2 and 3 describe. The
    // event below carries a single code, and with both checks failing it is the lower one, 2.
    passport.spoil = (1u << 2) | (1u << 3);  // birth and expiry
    // A filler in the place of the sex is reported as '?', not as an escaped '<'.
    passport.sex = '<';
    ASSERT_TRUE(sim->Present(passport));
    EXPECT_EQ(NextDocument(at), Body({"0", "1", "L898902C3", "ANNA MARIA", "ERIKSSON", "L898902C3",
                                      "UTO", "740812", "120415", "?", "0", "2"}));
    ASSERT_TRUE(sim->Present(mrz_sim::ChileanCard()));
    EXPECT_EQ(NextDocument(at), Body({"1", "0", "12345678K", "VALENTINA", "ROJAS SEPULVEDA",
                                      "A01234567", "CHL", "910528", "290528", "F", "1", "0"}));

    // Two in one write, and one in pieces, each an event in its order.
    ASSERT_TRUE(
        sim->Send(sim->FrameOf(mrz_sim::SpecimenTD3()) + sim->FrameOf(mrz_sim::SpanishCard())));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='L898902C3'"), std::string::npos);
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='12345678Z'"), std::string::npos);
    const std::string frame = sim->FrameOf(mrz_sim::SpecimenLongNumber());
    // The first cut falls between the two start bytes and the last one between the two end bytes,
    // so neither mark arrives whole and the plug-in has to join the pieces.
    auto sent = SendSplit(frame, {1, 31, 50, frame.size() - 1});
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='D23145890734'"), std::string::npos);
    EXPECT_TRUE(sent.get());
    // The cursor has passed seven documents, so an equal count means that none of them was raised
    // twice and nothing else came with them.
    EXPECT_EQ(host.EventCount(), at);
}

TEST_F(MrzlineDriverTest, IdentityCardsByTheSecondLetterOfTheDocumentCode) {
    ASSERT_TRUE(StartReading());
    // The first letter does not decide: "ID" and "CD" are both cards, while "I<" and "C<" are not.
    // A filler, 'P' or 'C' in second place gives the passport flags, although each document here
    // has the layout of a card.
    const struct {
        const char* type;
        bool card;
    } cases[] = {{"ID", true},  {"IE", true},  {"IN", true}, {"IX", true}, {"I<", false},
                 {"IP", false}, {"AC", false}, {"CD", true}, {"AX", true}, {"C<", false}};
    size_t at = 0;
    for (const auto& c : cases) {
        mrz_sim::Document d = mrz_sim::SpecimenTD1();
        d.type = c.type;
        ASSERT_TRUE(sim->Present(d));
        const std::string body = NextDocument(at);
        EXPECT_NE(body.find(c.card ? "DOC_IS_DNI='1' DOC_IS_PASSPORT='0'"
                                   : "DOC_IS_DNI='0' DOC_IS_PASSPORT='1'"),
                  std::string::npos)
            << c.type << ": " << body;
    }
    mrz_sim::Document passport = mrz_sim::SpecimenTD3();
    passport.type = "PD";  // a passport's second letter is no card's
    ASSERT_TRUE(sim->Present(passport));
    // The layout does not decide either: with 'D' in second place the three-line card and the
    // two-line passport get the same flags.
    EXPECT_NE(NextDocument(at).find("DOC_IS_DNI='1' DOC_IS_PASSPORT='0'"), std::string::npos);
}

TEST_F(MrzlineDriverTest, MarkupAndControlBytesAreEscapedInBodies) {
    ASSERT_TRUE(StartReading());
    size_t at = 0;
    mrz_sim::Document d = mrz_sim::SpecimenTD3();
    d.nationality = "D<<";
    d.surnames = "O'HARA&SONS";
    // The literal is split because "\x01B" would be read as one longer hexadecimal escape that
    // swallows the B.
    d.givenNames = std::string("A\x01") + "B\x7F>C";
    ASSERT_TRUE(sim->Present(d));
    const std::string body = NextDocument(at);
    // Inside an attribute '<', '&' and the apostrophe are escaped, since the body puts its values
    // in single quotes. The control byte 1 becomes '?', while 0x7F and '>' stay as they are.
    EXPECT_NE(body.find("NATIONALITY='D&lt;&lt;'"), std::string::npos) << body;
    EXPECT_NE(body.find("DNI_SURNAMES='O&apos;HARA&amp;SONS'"), std::string::npos) << body;
    EXPECT_NE(body.find("DNI_FIRSTNAME='A?B\x7F>C'"), std::string::npos) << body;

    // Raw output: the framing's control bytes and markup as element content.
    const std::string raw = "\x1C\x02<b>&'\"\t\x03\x1D";
    ASSERT_TRUE(sim->Send(raw));
    RecordedEvent text = Next(at);
    EXPECT_EQ(text.name, "_ERROR_");
    EXPECT_EQ(text.value, std::optional<std::string>("_INFO_DEVICE_OUTPUT_RAW"));
    EXPECT_EQ(text.body, std::optional<std::string>("??&lt;b&gt;&amp;'\"\t??"));
    RecordedEvent bytes = Next(at);
    EXPECT_EQ(bytes.name, "_ERROR_:");
    EXPECT_EQ(bytes.value, std::optional<std::string>("_INFO_DEVICE_OUTPUT_BYTES"));
    // The second event lists the bytes as they were received, so what the text shows as '?' can
    // still be told apart.
    EXPECT_EQ(bytes.body, std::optional<std::string>("28, 2, 60, 98, 62, 38, 39, 34, 9, 3, 29, "));
}

// What is not a document comes out as a pair of events, first the text and then the byte list. One
// cursor runs through the whole test, so an extra or missing event upsets each check after it.
TEST_F(MrzlineDriverTest, RawOutput) {
    ASSERT_TRUE(StartReading());
    size_t at = 0;
    // Five bytes without wrapping: the raw text and its bytes, once the reader is quiet.
    ASSERT_TRUE(sim->Send("ABCDE"));
    RecordedEvent text = Next(at);
    EXPECT_EQ(text.name, "_ERROR_");
    EXPECT_EQ(text.body, std::optional<std::string>("ABCDE"));
    RecordedEvent bytes = Next(at);
    EXPECT_EQ(bytes.name, "_ERROR_:");
    EXPECT_EQ(bytes.body, std::optional<std::string>("65, 66, 67, 68, 69, "));

    // Four bytes are nothing: the document after them is the next event.
    ASSERT_TRUE(sim->Send("ABCD" + sim->FrameOf(mrz_sim::SpecimenTD1())));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='D23145890'"), std::string::npos);

    // A 0 byte ends the text, not the byte list.
    ASSERT_TRUE(
        sim->Send(std::string("\x1C\x02"
                              "AB\0CD\x03\x1D",
                              10)));
    EXPECT_EQ(Next(at).body, std::optional<std::string>("??AB"));
    EXPECT_EQ(Next(at).body, std::optional<std::string>("28, 2, 65, 66, 0, 67, 68, 3, 29, "));

    // Lines the parser refuses (CR LF), and a frame cut short by the next one.
    sim->Format().lineEnd = mrz_sim::LineEnd::CR_LF;
    // FrameOf() uses the format set at the time of the call, so this frame keeps its CR LF after
    // the format is set back for the next ones.
    const std::string crlf = sim->FrameOf(mrz_sim::SpecimenTD1());
    sim->Format().lineEnd = mrz_sim::LineEnd::CR;
    // The first 60 bytes hold the start bytes and part of the 88 characters of the zone, but no
    // end.
    const std::string cut = sim->FrameOf(mrz_sim::SpecimenTD3()).substr(0, 60);
    // One write holds a refused frame, a cut one and a good one. They must come out as two events,
    // two events and one document, in that order.
    ASSERT_TRUE(sim->Send(crlf + cut + sim->FrameOf(mrz_sim::SpanishCard())));
    EXPECT_EQ(Next(at).body, "??" + Fillers(crlf.substr(2, crlf.size() - 4)) + "??");
    EXPECT_EQ(Next(at).body, ByteList(crlf));
    EXPECT_EQ(Next(at).body, "??" + Fillers(cut.substr(2)));
    EXPECT_EQ(Next(at).body, ByteList(cut));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='12345678Z'"), std::string::npos);
}

TEST_F(MrzlineDriverTest, AnInvokeIsAnswered1005AtOnceInEveryState) {
    // Not reading (no port), with the full 5 s between start-up attempts.
    setenv("VELT_TIME_SCALE", "1", 1);
    host.Erase(kDevice, "Puerto");
    ASSERT_TRUE(Start());
    // The first attempt must have failed before the call, so that the call falls into the pause
    // that follows it.
    ASSERT_TRUE(velt_test::WaitUntil([&] { return DebugCount(kNotInitialised) >= 1; }, Ms(5000)));
    auto start = Clock::now();
    velt_test::Response r = velt_test::Call(device, "ReadDocument", {}, Ms(4000));
    EXPECT_TRUE(r.received);
    EXPECT_EQ(r.code, 1005);
    EXPECT_EQ(r.action, "ReadDocument");
    EXPECT_TRUE(r.params.empty());
    // Far below the 5 s pause, so an answer that waited for the next attempt would be too late.
    EXPECT_LT(Clock::now() - start, Ms(2000));
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Error");
    EXPECT_FALSE(device->Ready());
    EXPECT_EQ(DebugCount(kNotInitialised), 1);  // the answer did not hurry the next attempt
}

TEST_F(MrzlineDriverTest, InvokesAreAnsweredWhileDocumentsFlow) {
    ASSERT_TRUE(StartReading());
    size_t at = 0;
    ASSERT_TRUE(sim->Present(mrz_sim::SpecimenTD1()));
    EXPECT_FALSE(NextDocument(at).empty());
    // The name of the action makes no difference: each is answered with 1005 and gets its own name
    // back.
    for (const char* action : {"ReadDocument", "Anything", "ReadCard"}) {
        const auto start = Clock::now();
        velt_test::Response r = velt_test::Call(device, action, {{"Sincro", "0"}}, Ms(3000));
        EXPECT_TRUE(r.received) << action;
        EXPECT_EQ(r.code, 1005) << action;
        EXPECT_EQ(r.action, action);
        EXPECT_LT(Clock::now() - start, Ms(1500)) << action;
    }
    velt_test::Response extra;
    EXPECT_FALSE(velt_test::Collect(device, extra, Ms(0)));  // each answered once
    // A cancel with nothing pending changes nothing.
    EXPECT_TRUE(velt_test::Invoke(device, ""));
    ASSERT_TRUE(sim->Present(mrz_sim::SpanishCard()));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='12345678Z'"), std::string::npos);
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Ready");
}

TEST_F(MrzlineDriverTest, ABadOrMissingPortIsRetriedOnTheScaledPause) {
    // 0, 100 and -3 are not accepted as port numbers. COM7 is a possible number, but the ports
    // folder only has COM2. All five cases must look the same from outside.
    struct Case {
        const char* what;
        bool present;
        int port;
    } cases[] = {
        {"no Puerto", false, 0},   {"0", true, 0}, {"100", true, 100}, {"-3", true, -3},
        {"COM7 missing", true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied before each start, so the counts below belong to this case alone.
        std::ofstream(debugFile, std::ios::trunc).flush();
        if (c.present)
            host.PutInt(kDevice, "Puerto", c.port);
        else
            host.Erase(kDevice, "Puerto");
        const auto start = Clock::now();
        ASSERT_TRUE(Start());
        // Unscaled, the third attempt would come 10 s after the first.
        ASSERT_TRUE(
            velt_test::WaitUntil([&] { return DebugCount(kNotInitialised) >= 3; }, Ms(8000)));
        // With the pause at 250 ms the third attempt comes after about half a second, so 6 s
        // leaves room for a slow machine and still tells it from the unscaled 10 s.
        EXPECT_LT(Clock::now() - start, Ms(6000));
        EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Error");
        EXPECT_EQ(velt_test::Status(device).size(), 1u);
        EXPECT_FALSE(device->Ready());
        EXPECT_EQ(DebugCount("AccessOCR32x created"), 0);
        // Leaves the plug-in running without a port, so the steps after the loop can show that it
        // recovers without a restart. TearDown() unloads it.
        if (c.port == 7) break;  // the last case goes on below
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        plugin.reset();
    }
    // The setting is read at every attempt.
    host.PutInt(kDevice, "Puerto", 2);
    ASSERT_TRUE(WaitStatus("Ready"));
    EXPECT_EQ(DebugCount("AccessOCR32x created\n"), 1);
    size_t at = host.EventCount();
    ASSERT_TRUE(sim->Present(mrz_sim::SpecimenTD3()));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='L898902C3'"), std::string::npos);
}

TEST_F(MrzlineDriverTest, FramingSettings) {
    // STX and ETX are lists of decimal byte values separated by commas, and blanks around an item
    // are ignored: " 2 , 65 " stands for the byte 2 and an 'A'. A list with an item that is no
    // number, or one too large for a byte such as 999, is dropped as a whole for the default, 28,2
    // or 3,29, with one line in the log.
    struct Case {
        const char* what;
        const char* stx;  // nullptr: absent
        const char* etx;
        std::string start, end;  // what the reader sends
        const char* complaint;   // the trace-log line's start, or nullptr
    } cases[] = {
        {"absent", nullptr, nullptr, "\x1C\x02", "\x03\x1D", nullptr},
        {"one byte each", "2", "3", "\x02", "\x03", nullptr},
        {"blanks", " 2 , 65 ", "3 ,3",
         "\x02"
         "A",
         "\x03\x03", nullptr},
        {"none", "", "", "", "", nullptr},
        {"a bad start item", "2,x", "3,29", "\x1C\x02", "\x03\x1D", "Mrzline: STX: \"2,x\""},
        {"a bad end item", "28,2", "999", "\x1C\x02", "\x03\x1D", "Mrzline: ETX: \"999\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The host outlives the cases, so an old complaint would be counted again.
        host.ClearLog();
        for (const auto& [key, value] :
             {std::make_pair("STX", c.stx), std::make_pair("ETX", c.etx)}) {
            // A null pointer removes the key, so a value stored by the case before does not carry
            // over.
            if (value)
                host.PutString(kDevice, key, value);
            else
                host.Erase(kDevice, key);
        }
        sim->Format().start = c.start;
        sim->Format().end = c.end;
        ASSERT_TRUE(StartReading());
        // Events of earlier cases are still in the host, so the cursor starts behind them.
        size_t at = host.EventCount();
        ASSERT_TRUE(sim->Present(mrz_sim::SpanishCard()));
        EXPECT_NE(NextDocument(at).find("DNI_NUMBER='12345678Z'"), std::string::npos);
        EXPECT_EQ(host.LogLines().size(), c.complaint ? 1u : 0u);
        if (c.complaint) {
            EXPECT_EQ(host.LogCount(c.complaint), 1) << host.LogLines()[0];
        }
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        plugin.reset();
    }
}

TEST_F(MrzlineDriverTest, APulledReaderIsGivenUpAndFoundAgain) {
    ASSERT_TRUE(StartReading());
    size_t at = 0;
    // Half a frame received, then the cable pulled: the half is raised, the device is out.
    ASSERT_TRUE(sim->Send("\x1C\x02I<UTO"));
    // Without this wait the cable could go before the plug-in has read the bytes, and there would
    // be no half frame to raise.
    ASSERT_TRUE(sim->WaitTaken(Ms(5000)));
    sim->Unplug();
    RecordedEvent text = Next(at);
    EXPECT_EQ(text.name, "_ERROR_");
    // Two start bytes and five characters make seven bytes, enough to be reported; fewer than five
    // would be dropped.
    EXPECT_EQ(text.body, std::optional<std::string>("??I&lt;UTO"));
    EXPECT_EQ(Next(at).name, "_ERROR_:");
    ASSERT_TRUE(WaitStatus("Error", 3000));
    EXPECT_FALSE(device->Ready());
    EXPECT_EQ(DebugCount("Mrzline::process() : the port of the reader is lost"), 1);
    // A second failed attempt shows that the plug-in goes on trying while the cable is out.
    ASSERT_TRUE(velt_test::WaitUntil([&] { return DebugCount(kNotInitialised) >= 2; }, Ms(5000)));

    // Put back: reading again, documents flow.
    ASSERT_TRUE(sim->Replug());
    ASSERT_TRUE(WaitStatus("Ready", 5000));
    EXPECT_TRUE(device->Ready());
    // One for the first start and one for the reader found again.
    EXPECT_EQ(DebugCount("AccessOCR32x created\n"), 2);
    ASSERT_TRUE(sim->Present(mrz_sim::SpecimenTD1()));
    EXPECT_NE(NextDocument(at).find("DNI_NUMBER='D23145890'"), std::string::npos);
    // Three events in all: the pair for the half frame and one document. Losing the reader and
    // finding it again raise none of their own.
    EXPECT_EQ(host.EventCount(), at);
}

}  // namespace
