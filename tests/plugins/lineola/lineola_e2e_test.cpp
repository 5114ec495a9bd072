// The barcode scanner plug-in through the real server: veltdriver runs under umockdev-run,
// which plays the made-up scanner on /dev/hidraw0 with one script per test, and a client
// talks to it over TCP on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "server_fixture.h"
#include "velt/errcode.h"
#include "xml_check.h"

namespace {

using namespace std::chrono_literals;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

// Time-out in milliseconds shared by the ready check in StartWith, by Ask and by the direct
// Receive calls.
const int kReplyMs = 10000;

// Polls every 20 ms and tests the condition before the clock, so it is evaluated at least once
// even with a zero wait. The deadline is only looked at between evaluations: a condition that
// itself waits for a reply, such as Status(), can stretch the total beyond the given wait.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Compared as a whole string, so attribute order, quotes and blanks all count. DeviceId and Name
// must match the device that StartWith adds.
const char kDisco[] =
    "<Disco><Devices><Device Version='" LINEOLA_VERSION
    "' Type='DocumentReader' Tech='PDF-417' Maker='Motorola DS4208' Operation='Command' "
    "Name='Lineola1' DeviceId='100' /></Devices></Disco>";

// Builds the exact text of a successful read. Without params the Response element closes itself;
// with them they become its content. The callers end their fields with a blank, which belongs to
// the expected text: "DOC_IS_PASSPORT='0' " gives "DOC_IS_PASSPORT='0' />".
std::string ReadReply(const std::string& fields, const std::string& params = "") {
    std::string response = "<Response DeviceId='100' Action='ReadDocument' " + fields;
    response += params.empty() ? "/>" : ">" + params + "</Response>";
    return "<GenericResponse Valid='true' ErrorCode='0'>" + response + "</GenericResponse>";
}

const std::string kCardReply = ReadReply(
    "DNI_NUMBER='30517294' DNI_SURNAMES='FERRANDIZ' DNI_FIRSTNAME='' DOC_NUMBER='' "
    "DOC_VALIDATED='1' DOC_IS_DNI='1' DOC_IS_PASSPORT='0' ");

class LineolaE2E : public ::testing::Test {
  protected:
    // Starts the server under umockdev-run with the default scanner and the script.
    void StartWith(const std::string& script) {
        server.AddDevice("Lineola1", velt_e2e::PluginPath("lineola"), {{"ID", 100}});
        // Everything up to "--" is for umockdev-run; the server's own command comes after it.
        server.SetWrapper({UMOCKDEV_RUN, "-d", LINEOLA_DESCRIPTION, "-i",
                           "/dev/hidraw0=" LINEOLA_IOCTL, "-s",
                           "/dev/hidraw0=" LINEOLA_SCRIPTS "/" + script + ".script", "--"});
        // umockdev's preload library comes before AddressSanitizer's runtime.
        const char* asan = getenv("ASAN_OPTIONS");
        // Appended to the options already set, so those of the caller stay in force. Without this
        // one AddressSanitizer stops the program at start when its runtime is not the first
        // library loaded.
        server.SetEnv("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        // Tests start only once the device answers as ready, so that their first request is not
        // refused during its start-up.
        ASSERT_EQ(velt_e2e::RequestWhenReady(client, 100, kReplyMs), velt_e2e::OkReply(100));
    }

    // A missing reply turns into a text that equals no expected reply, so the comparison fails and
    // shows what happened.
    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }
    std::string Status() { return Ask("<Status DeviceId='100'/>"); }

    // Declared before the client, so the client is destroyed first.
    ServerFixture server;
    TestClient client;
};

const char kRead[] = "<Invoke DeviceId='100' Action='ReadDocument'/>";
// The two blanks after GenericResponse are part of the expected text, here and in the busy reply.
const char kReadyStatus[] =
    "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Status Value='Ready'/>"
    "</GenericResponse>";
const char kBusyStatus[] =
    "<GenericResponse  DeviceId='100' Valid='true' ErrorCode='0'><Status Value='Busy'/>"
    "</GenericResponse>";

TEST_F(LineolaE2E, DiscoRegisterAndReadDocument) {
    StartWith("card");
    EXPECT_EQ(Ask("<Disco/>"), kDisco);
    // Every event of the device.
    EXPECT_EQ(Ask("<Register DeviceId='100' Events=''/>"), velt_e2e::OkReply(100));
    EXPECT_EQ(Ask(kRead), kCardReply);
    EXPECT_EQ(Status(), kReadyStatus);
    // Another read replays the scanner's script; no event came with either.
    EXPECT_EQ(Ask(kRead), kCardReply);
    // The registration above is what gives this check its meaning: an event raised by either read
    // would reach this client.
    EXPECT_TRUE(client.Silent(300));
    EXPECT_EQ(Ask("<Invoke DeviceId='100' Action='ReadCard'/>"),
              "<GenericResponse Valid='false' ErrorCode='1005'><Message>Unknown command."
              "</Message><Response DeviceId='100' Action='ReadCard' /></GenericResponse>");
}

// The surname O'NEILL&<LEE must arrive with each special character replaced once; a second pass
// would turn &amp; into &amp;amp;.
TEST_F(LineolaE2E, ShortValuesAreEscapedOnce) {
    StartWith("markup");
    EXPECT_EQ(Ask(kRead),
              ReadReply("DNI_NUMBER='1&amp;2&lt;3&apos;45' DNI_SURNAMES='O&apos;NEILL&amp;&lt;LEE' "
                        "DNI_FIRSTNAME='' DOC_NUMBER='' DOC_VALIDATED='1' DOC_IS_DNI='1' "
                        "DOC_IS_PASSPORT='0' "));
}

// The surname has 70 bytes before escaping, over the 63 that fit as an attribute, so it leaves the
// attribute list and comes as a Param element. The other fields stay attributes.
TEST_F(LineolaE2E, LongSurnameIsAWellFormedTextParam) {
    StartWith("long-surname");
    std::string reply = Ask(kRead);
    EXPECT_EQ(reply,
              ReadReply("DNI_NUMBER='90817263' DNI_FIRSTNAME='' DOC_NUMBER='' DOC_VALIDATED='1' "
                        "DOC_IS_DNI='1' DOC_IS_PASSPORT='0' ",
                        "<Params BinaryEncoding='HEXA'><Param Name='DNI_SURNAMES' Type='TEXT'>"
                        "MONTSERRAT-DE-LA-VALL&amp;AMPLE&lt;SANT-JOAN-DE-LES-ABADESSES&amp;&lt;"
                        "BAIX-LLOBREGAT</Param></Params>"));
    std::string element, problem;
    EXPECT_TRUE(WellFormedLatin1(reply, element, problem)) << element << ": " << problem;
}

TEST_F(LineolaE2E, AnotherKindOfBarcodeGives1017AndTheErrorEvent) {
    StartWith("kind-12");
    ASSERT_EQ(Ask("<Register DeviceId='100' Events='ERROR'/>"), velt_e2e::OkReply(100));
    // Sent without waiting for the reply, because the event has to be received first and the order
    // of the two messages is part of the test.
    ASSERT_TRUE(client.Send(kRead));
    EXPECT_EQ(client.Receive(kReplyMs).value_or("<no reply>"),
              "<Event DeviceId='100' Event='ERROR' Value='ERR_DOCUMENT_NOT_SUPPORTED'/>");
    EXPECT_EQ(client.Receive(kReplyMs).value_or("<no reply>"),
              "<GenericResponse Valid='false' ErrorCode='1017'><Message>" +
                  std::string(GetErrorText(1017)) +
                  "</Message><Response DeviceId='100' Action='ReadDocument' /></GenericResponse>");
    EXPECT_EQ(Status(), kReadyStatus);
}

TEST_F(LineolaE2E, SilentScannerIsBusyUntilAbortAndANewReadWorks) {
    // The card's report comes 3 s after the first trigger: the first read is aborted before
    // that, and the new one receives it.
    StartWith("late-card");
    ASSERT_TRUE(client.Send(kRead));
    // Busy shows that the read has begun. The limit of 2 s keeps the abort ahead of the report,
    // which comes 3 s after the trigger.
    EXPECT_TRUE(WaitUntil([&] { return Status() == kBusyStatus; }, 2000ms));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ask("<Abort DeviceId='100'/>"), velt_e2e::OkReply(100));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(Ask(kRead), kCardReply);
}

TEST_F(LineolaE2E, SigtermDuringAWaitingReadEndsTheServerInTime) {
    StartWith("silent");
    ASSERT_TRUE(client.Send(kRead));
    // The signal must arrive while a read is under way, so the test first waits for Busy.
    EXPECT_TRUE(WaitUntil([&] { return Status() == kBusyStatus; }, 2000ms));
    // Two limits apply: Stop is given 15 s and must return 0, while the time measured by
    // StopOwnMillis must stay under 5 s.
    EXPECT_EQ(server.Stop(SIGTERM, 15000), 0);
    EXPECT_LT(server.StopOwnMillis(), 5000);
}

}  // namespace
