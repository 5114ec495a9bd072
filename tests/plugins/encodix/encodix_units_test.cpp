// The plug-in's library wrapper and request values, compiled into the test. The wrapper
// finds the stand-in encoder library through the system's search (LD_LIBRARY_PATH names
// the build's library folder; this program's own folder has none).
#include <gtest/gtest.h>

#include <string>

#include "prog_cmd_library.h"
#include "request_values.h"
#include "stand_in.h"

using namespace encodix;
using encodix_test::EncoderCall;
using encodix_test::StandIn;

namespace {

class ProgCmdLibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Bound()) << lib.LoadError();
        ASSERT_EQ(lib.Status(), 0);
        EXPECT_EQ(lib.LibraryPath(), HIDLIBX_LIBRARY);
        ASSERT_TRUE(sim.Loaded()) << sim.Error();
        ASSERT_EQ(sim.Command("reset"), "OK");
    }

    EncoderCall LastCall() {
        std::vector<EncoderCall> calls = sim.Calls();
        return calls.empty() ? EncoderCall{} : calls.back();
    }

    ProgCmdLibrary lib{nullptr};
    StandIn sim{HIDLIBX_LIBRARY};
};

struct StatusCase {
    const char* status;  // the text the library answers ("~": it writes none)
    int value;
};

TEST_F(ProgCmdLibraryTest, StatusTextsConvertAndOnlyZeroSucceeds) {
    const std::string sixteen = "0000000000000042";  // fills the buffer, no terminator
    const StatusCase cases[] = {
        {"0", 0},           {"00", 0},   {"-3", -3},           {"+7", 7}, {"1013", 1013},
        {"\"\"", -1},       {"abc", -1}, {"0abc", -1},         {"-", -1}, {"65536", 32767},
        {"-70000", -32768}, {"~", -1},   {sixteen.c_str(), 4},  // read up to the buffer's last
                                                                // byte, which is cut off
    };
    ASSERT_EQ(sim.Command("card 1 11223344"), "OK");
    ASSERT_EQ(lib.SerialPort(1), 0);
    ASSERT_EQ(lib.Initialize(), 0);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.status);
        // A success first, so a status left over from it would show.
        std::string data = "before";
        ASSERT_EQ(lib.Read(data), 0);
        ASSERT_EQ(data, "11223344");
        ASSERT_EQ(sim.Command(std::string("answer R 1 ") + c.status + " injected"), "OK");
        data = "before";
        EXPECT_EQ(lib.Read(data), c.value);
        EXPECT_EQ(lib.Status(), c.value);
        // Field data is handed over only on success.
        EXPECT_EQ(data, c.value == 0 ? "" : "before");
        EXPECT_STREQ(lib.StatusMessage(), std::string(c.status) == "~" ? "" : "injected");
    }
}

TEST_F(ProgCmdLibraryTest, TextsAreCutToTheirBuffersAndEmptyArgumentsEmptyThem) {
    const std::string command(40, 'C'), data(300, 'd'), format(40, 'f');
    EXPECT_EQ(lib.Execute(command.c_str(), data.c_str(), format.c_str()), 2);  // no port yet
    EncoderCall c = LastCall();
    EXPECT_EQ(c.command, command.substr(0, 31));
    EXPECT_EQ(c.fieldData, data.substr(0, 255));
    EXPECT_EQ(c.format, format.substr(0, 31));

    ASSERT_EQ(lib.SerialPort(1), 0);
    EXPECT_EQ(LastCall().fieldData, "1");
    ASSERT_EQ(lib.Initialize(), 0);
    std::string held;
    ASSERT_EQ(lib.GetFormat(held), 0);
    EXPECT_EQ(held, "A");
    // The format buffer holds "A" from "G", the field data "1" from "P": absent and empty
    // arguments empty them.
    EXPECT_EQ(lib.Execute("G", nullptr, ""), 0);
    c = LastCall();
    EXPECT_EQ(c.command, "G");
    EXPECT_EQ(c.fieldData, "");
    EXPECT_EQ(c.format, "");
    EXPECT_EQ(lib.Execute("R", "", nullptr), 1);
    EXPECT_EQ(LastCall().format, "");

    // Reads and writes pass format "A" whatever the encoder holds.
    ASSERT_EQ(sim.Command("card 1 00"), "OK");
    EXPECT_EQ(lib.Write("CAFE"), 0);
    c = LastCall();
    EXPECT_EQ(c.command + "|" + c.fieldData + "|" + c.format, "W|CAFE|A");
    EXPECT_EQ(sim.Command("show 1"), "OK plugged=1 initialised=1 format=A setup=A card=CAFE");
}

TEST_F(ProgCmdLibraryTest, UnterminatedTextsStopAtTheirBuffersEnd) {
    const std::string message(80, 'm'), card(300, '7');
    ASSERT_EQ(lib.SerialPort(1), 0);
    ASSERT_EQ(lib.Initialize(), 0);
    ASSERT_EQ(sim.Command("answer W 1 3 " + message), "OK");
    EXPECT_EQ(lib.Write("x"), 3);
    EXPECT_EQ(std::string(lib.StatusMessage()), message.substr(0, 65));

    ASSERT_EQ(sim.Command("card 1 " + card), "OK");
    std::string data;
    ASSERT_EQ(lib.Read(data), 0);
    EXPECT_EQ(data, card.substr(0, 255));
    std::string held;
    ASSERT_EQ(sim.Command("format 1 " + std::string(40, 'F')), "OK");
    ASSERT_EQ(lib.GetFormat(held), 0);
    EXPECT_EQ(held, std::string(31, 'F'));
}

// ---- request values ------------------------------------------------------------------

struct RequestCase {
    const char* name;
    std::vector<PARAMETER> params;
    bool answerAtOnce;
    std::string card;
};

TEST(ParseParameters, SincroAndTarjeta) {
    const std::string forty = "0123456789012345678901234567890123456789";
    std::vector<RequestCase> cases;
    cases.push_back({"none", {}, false, "00000000"});
    cases.push_back({"sincro 0", {PARAMETER("Sincro", "0")}, true, "00000000"});
    cases.push_back({"sincro not a number", {PARAMETER("Sincro", "abc")}, true, "00000000"});
    cases.push_back({"sincro 1", {PARAMETER("Sincro", "1")}, false, "00000000"});
    cases.push_back({"sincro 10", {PARAMETER("Sincro", "10")}, false, "00000000"});
    cases.push_back(
        {"tarjeta 40", {PARAMETER("Tarjeta", forty.c_str())}, false, forty.substr(0, 32)});
    cases.push_back(
        {"tarjeta short, other names",
         {PARAMETER("Other", "9"), PARAMETER("Tarjeta", "12AB"), PARAMETER("Sincro", "00")},
         true,
         "12AB"});
    cases.push_back({"tarjeta empty", {PARAMETER("Tarjeta", "")}, false, ""});
    cases.push_back({"tarjeta binary", {PARAMETER("Tarjeta", "CAFE\0BABE", 9)}, false, "CAFE"});
    cases.push_back(
        {"tarjeta binary unterminated", {PARAMETER("Tarjeta", "DEADBEEF", 8)}, false, "DEADBEEF"});
    for (RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        VECTOR_PARAMETERS list;
        for (PARAMETER& p : c.params) list.Add(&p);
        encodix::RequestValues v = encodix::parseParameters(list);
        EXPECT_EQ(v.answerAtOnce, c.answerAtOnce);
        EXPECT_EQ(std::string(v.cardValue), c.card);
        list.Clear();
    }
}

}  // namespace
