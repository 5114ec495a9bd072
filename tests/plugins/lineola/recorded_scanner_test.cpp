// The built plug-in, loaded as the server loads it on a recording host, against the made-up
// scanner that umockdev-run plays on /dev/hidraw0 with real hidapi. Each run of this
// program is one umockdev-run with one description and one script (see CMakeLists.txt):
//   RecordedScanner.*  the default scanner; LINEOLA_REPORT names the report of the script;
//   OtherIds.*         the scanner with other ids, the "card" script, VELT_TIME_SCALE set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_loader.h"
#include "velt/errcode.h"

namespace {

using namespace std::chrono_literals;
using velt_test::Ms;

struct Expected {
    int code;
    std::string number;
    std::string surnames;  // as the plug-in hands it to the server
};

// What each report of velt-sim-lineola must give.
const std::map<std::string, Expected>& Expectations() {
    static const std::map<std::string, Expected> table = {
        {"card", {0, "30517294", "FERRANDIZ"}},
        {"short6", {0, "", ""}},
        {"short5", {1017, "", ""}},
        {"ten-digits", {0, "80246135", "ROIG"}},
        {"no-blank", {0, "12121212", ""}},
        {"blank-after-nul", {0, "34343434", ""}},
        {"no-nul", {0, "56565656", ""}},
        {"kind-12", {1017, "", ""}},
        // Short values stay as read: the server escapes attributes itself.
        {"markup", {0, "1&2<3'45", "O'NEILL&<LEE"}},
        // A value over 63 bytes travels as element content, escaped here.
        {"long-surname",
         {0, "90817263",
          "MONTSERRAT-DE-LA-VALL&amp;AMPLE&lt;SANT-JOAN-DE-LES-ABADESSES&amp;&lt;BAIX-"
          "LLOBREGAT"}},
        {"control-byte",
         {0, "44556677",
          "VI\x01"
          "DAL"}},
        {"latin1", {0, "66778899", "MU\xD1OZ"}},
    };
    return table;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int Occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ScannerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/lineola-debug-XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        debugFile = pattern;
        // Read by the plug-in at its first debug text.
        setenv("VELT_DEBUG_OUTPUT", debugFile.c_str(), 1);
        plugin = std::make_unique<velt_test::PluginLoader>(
            velt_test::PluginLoader::BuiltPlugin("lineola"), host);
        ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    }
    void TearDown() override {
        plugin.reset();
        unlink(debugFile.c_str());
    }

    DLLDriver* Device(const std::string& name) { return plugin->Init(name, nextId++); }
    std::string Debug() const { return ReadFile(debugFile); }
    static bool WaitStatus(DLLDriver* d, const std::string& value) {
        return velt_test::WaitUntil([&] { return velt_test::StatusValue(d, "Value") == value; },
                                    5s);
    }

    velt_test::RecordingHost host;
    std::unique_ptr<velt_test::PluginLoader> plugin;
    std::string debugFile;
    int nextId = 100;
};

using RecordedScanner = ScannerTest;
using OtherIds = ScannerTest;

TEST_F(RecordedScanner, AnswersTheReport) {
    const char* name = getenv("LINEOLA_REPORT");
    ASSERT_NE(name, nullptr) << "LINEOLA_REPORT names the report of the script";
    auto found = Expectations().find(name);
    ASSERT_NE(found, Expectations().end()) << "no expectation for " << name;
    const Expected& want = found->second;

    DLLDriver* d = Device("Lineola1");
    ASSERT_TRUE(WaitStatus(d, "Ready"));
    EXPECT_TRUE(d->Ready());

    // Two reads: each one opens the scanner and replays the script.
    for (int read = 0; read < 2; ++read) {
        size_t events = host.EventCount();
        velt_test::Response r = velt_test::Call(d, "ReadDocument", {}, Ms(5000));
        ASSERT_TRUE(r.received) << "read " << read;
        EXPECT_EQ(r.action, "ReadDocument");
        EXPECT_EQ(r.code, want.code) << "read " << read;
        if (want.code != 0) {
            EXPECT_TRUE(r.params.empty());
            ASSERT_TRUE(host.WaitForEventCount(events + 1, 1s));
            std::vector<velt_test::RecordedEvent> all = host.Events();
            ASSERT_EQ(all.size(), events + 1);
            EXPECT_EQ(all.back().name, "ERROR");
            EXPECT_EQ(all.back().value, std::optional<std::string>("ERR_DOCUMENT_NOT_SUPPORTED"));
            EXPECT_FALSE(all.back().body.has_value());
        } else {
            std::vector<std::pair<std::string, std::string>> expected = {
                {"DNI_NUMBER", want.number}, {"DNI_SURNAMES", want.surnames}, {"DNI_FIRSTNAME", ""},
                {"DOC_NUMBER", ""},          {"DOC_VALIDATED", "1"},          {"DOC_IS_DNI", "1"},
                {"DOC_IS_PASSPORT", "0"}};
            EXPECT_EQ(velt_test::Texts(r.params), expected);
            for (const velt_test::Value& v : r.params) {
                EXPECT_EQ(v.type, 0) << v.name;
                EXPECT_FALSE(v.missingNul) << v.name;
            }
            EXPECT_EQ(host.EventCount(), events);
        }
        EXPECT_EQ(velt_test::StatusValue(d, "Value"), "Ready");
    }
    std::string debug = Debug();
    EXPECT_EQ(Occurrences(debug, "Lineola::process() :  ST_READING_DOCUMENT ...\n"), 2);
    EXPECT_EQ(Occurrences(debug, "Lineola: Unable to write()"), 0);
    EXPECT_EQ(host.LogCount("Lineola::inicio"), 1);
}

TEST_F(OtherIds, SettingsReachTheScannerWhichTheDefaultsMiss) {
    host.PutInt("Other", "VENDOR_ID", 0x7A17);
    host.PutInt("Other", "PRODUCT_ID", 0x0417);
    // Only the low 16 bits of a setting count.
    host.PutInt("Wide", "VENDOR_ID", 0x10000 + 0x7A17);
    host.PutInt("Wide", "PRODUCT_ID", 0x70000 + 0x0417);
    DLLDriver* other = Device("Other");
    DLLDriver* wide = Device("Wide");
    DLLDriver* defaults = Device("Default");

    ASSERT_TRUE(WaitStatus(other, "Ready"));
    ASSERT_TRUE(WaitStatus(wide, "Ready"));
    velt_test::Response r = velt_test::Call(other, "ReadDocument", {}, Ms(5000));
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, 0);
    ASSERT_NE(r.Find("DNI_NUMBER"), nullptr);
    EXPECT_EQ(r.Find("DNI_NUMBER")->bytes, "30517294");

    // The defaults find nothing: ten probes (5000 ms apart, scaled), each logged, then the
    // limit line once, then nothing more.
    const std::string failed = "Lineola: ST_NOT_INITIALIZED : AutoScan returned false\n";
    const std::string limit =
        "Lineola:Superado el l\xEDmite de intentos de inicializaci\xF3n. El dispositivo no se "
        "podr\xE1 utilizar mientras no se vuelva a conectar y no se reinicie el servicio "
        "VeltDriver.\n";
    // The debug output gets each line right after the trace log.
    ASSERT_TRUE(velt_test::WaitUntil(
        [&] { return host.LogCount(limit) == 1 && Occurrences(Debug(), limit) == 1; }, 20s));
    EXPECT_EQ(host.LogCount(failed), 10);
    std::vector<std::string> lines = host.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), limit);
    std::string debugBefore = Debug();
    EXPECT_EQ(Occurrences(debugBefore, "Lineola Invoking AutoScan..."), 10 + 2);
    EXPECT_EQ(Occurrences(debugBefore, "Lineola: unable to open device\n"), 10);
    EXPECT_EQ(Occurrences(debugBefore, failed), 10);
    EXPECT_EQ(Occurrences(debugBefore, limit), 1);

    // Silence: no probe and no line over several probe periods.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(host.LogLines().size(), lines.size());
    EXPECT_EQ(Occurrences(Debug(), "Lineola Invoking AutoScan..."), 12);
    EXPECT_EQ(velt_test::StatusValue(defaults, "Value"), "Error");
    EXPECT_FALSE(defaults->Ready());
    EXPECT_TRUE(other->Ready());
}

}  // namespace
