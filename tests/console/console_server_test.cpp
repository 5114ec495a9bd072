// The console's work against the real server: veltdriver with the scripted test device,
// talked to over TCP as the console does. What the console sent is read from the server's
// trace log, which holds every message it received.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console/server_console.h"
#include "console_test_env.h"
#include "log/log_file.h"

using namespace console_test;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

namespace {

// The upload's wait for each reply (10 s) scaled down to 500 ms for the whole process.
const bool kScaled = setenv("VELT_TIME_SCALE", "0.05", 1) == 0;

// The upload starts with this message, before it sends any template.
const std::string kClear100 = "<Invoke DeviceId='100' Action='ClearFinger'/>";

// Builds the expected upload message for one chunk. Empty bytes still give a Param, with nothing
// between its tags.
std::string SendFinger(const std::string& device, const std::string& id, const std::string& bytes) {
    return "<Invoke DeviceId='" + device + "' Action='SendFinger' Id='" + id +
           "'><Params BinaryEncoding='HEXA'><Param Name='Template'>" + Hex(bytes) +
           "</Param></Params></Invoke>";
}

// A card file with its 48-byte header: card and system digits, marks, version.
std::string CardFile(const std::string& card, int templates, const std::string& data) {
    // Seven marks of two bytes, 80 01 for the first "templates" fingers and 00 00 for the rest, so
    // the count goes from 0 to 7. The card must have 16 digits for the header to come out right:
    // 16 + 16 + 14 + 2 = 48 bytes.
    std::string marks;
    for (int i = 0; i < 7; ++i)
        marks += i < templates ? std::string("\x80\x01", 2) : std::string(2, '\0');
    return card + "0000000000001234" + marks + "01" + data;
}

class ConsoleServerTest : public ::testing::Test {
  protected:
    // Does not start the server: the tests do that through StartServer, since one of them needs
    // extra device settings.
    void SetUp() override {
        ASSERT_TRUE(kScaled);
        theLog.SetPath((server.Dir() + "/console-log.txt").c_str());
        theLog.SetTag("VELTDrv");
    }
    void TearDown() override {
        theLog.SetPath("");
        // A test can end before its server runs, and then there is nothing to stop.
        if (server.Pid() > 0) {
            EXPECT_EQ(server.Stop(), 0) << server.Stderr();
        }
    }
    // Starts the server with the finger device (id 100) and the extra device settings.
    bool StartServer(const velt_e2e::Settings& extra = {}) {
        WithoutDisplay(server);
        server.SetEnv("VELT_TIME_SCALE", "1");  // the scale above is this process's only
        velt_e2e::Settings settings = FingerDevice();
        // An extra setting replaces the default of the same name or is added beside it.
        for (const auto& [name, value] : extra) settings[name] = value;
        server.AddDevice("Finger1", PluginPath("scripted"), settings);
        if (!server.Start()) {
            // ASSERT macros need a void function, so the failure is added by hand and the caller
            // asserts on the result.
            ADD_FAILURE() << server.Failure();
            return false;
        }
        EXPECT_TRUE(WaitInService(server, 100));
        // WaitInService sends messages of its own, and how many depends on its tries: one refused
        // request, one accepted and the release make 3. Counting them here lets FromConsole skip
        // them.
        messagesBefore = Received(server).size();
        return true;
    }

    // Reads the port at each call, so the console can find a server that was started again.
    ServerConsole::PortSource Port() {
        return [this] { return server.Port(); };
    }
    // Collects the lines the console lists, both sent messages and replies, in their order.
    ServerConsole::LineSink Keep() {
        return [this](const std::string& line) { listed.push_back(line); };
    }
    // The folder of template files named by "Huellas".
    std::string Folder() {
        // The folder lies inside the server's own and can be filled before or after the console
        // opens, as long as the upload has not begun.
        std::string folder = server.Dir() + "/huellas";
        mkdir(folder.c_str(), 0700);
        server.SetRoot("Huellas", folder);
        return folder;
    }
    // The log written by this process, not the trace log of the server that FromConsole reads.
    std::string ConsoleLog() { return ReadFile(server.Dir() + "/console-log.txt"); }

    // What the server received from the console (the readiness check's messages aside).
    std::vector<std::string> FromConsole(size_t count) {
        // Waits for at least count messages but returns all that came, so a surplus one breaks the
        // comparison too. When the wait runs out the list is shorter.
        std::vector<std::string> all = WaitReceived(server, messagesBefore + count);
        return std::vector<std::string>(all.begin() + static_cast<long>(messagesBefore), all.end());
    }

    ServerFixture server;
    size_t messagesBefore = 0;
    std::vector<std::string> listed;
};

TEST_F(ConsoleServerTest, TemplateFilesAreSentChunkByChunkWithTheCardOfTheirName) {
    ASSERT_TRUE(StartServer());
    const std::string folder = Folder();
    const std::string twoTemplates = Bytes(768, 5);
    // A file of 48 + 768 = 816 bytes: the header is skipped and the two templates of 384 bytes go
    // out separately.
    WriteFile(folder + "/00000042.fng", CardFile("0000000000000042", 2, twoTemplates));
    // The Id is the run of digits that begins the name, so the "a" is dropped and 00000123
    // remains.
    WriteFile(folder + "/00000123a.fng", Bytes(384, 9));
    // A header that marks no template still gives one message, with an empty Template.
    WriteFile(folder + "/00000777.fng", CardFile("0000000000000777", 0, ""));
    // The extension is matched in upper case as well.
    WriteFile(folder + "/00000999.FNG", Bytes(10, 1));
    // 32 digits and no whole header: sent whole as template data.
    const std::string shortDigits = std::string(32, '5') + "\x80\x01";
    // 34 bytes are fewer than the 48 of a header, so the digits are not taken for one.
    WriteFile(folder + "/5555.fng", shortDigits);
    // Only the first 4096 bytes of a file are read.
    WriteFile(folder + "/6666.fng", Bytes(5000, 0));
    // No digit begins this name, so its Id is empty.
    WriteFile(folder + "/finger.fng", Bytes(100, 3));
    // Not template files: other extensions and folders.
    WriteFile(folder + "/00000001.txt", Bytes(10, 0));
    WriteFile(folder + "/00000002.fngx", Bytes(10, 0));
    // A folder is left out even when its name ends in .fng.
    mkdir((folder + "/00000003.fng").c_str(), 0700);
    // The full path is limited to 259 characters.
    const std::string fits = std::string(259 - folder.size() - 1 - 4, '7') + ".fng";
    const std::string tooLong = std::string(260 - folder.size() - 1 - 4, '8') + ".fng";
    WriteFile(folder + "/" + fits, Bytes(3, 7));
    WriteFile(folder + "/" + tooLong, Bytes(3, 8));

    ServerConsole console(Port(), Keep());
    console.Open();
    console.SendRequest();
    ASSERT_EQ(FromConsole(1).size(), 1u);
    console.OnSendFingerprints();

    // The files are expected in the order of their names, not of their creation: the long name of
    // sevens was written last but comes before finger.fng.
    std::vector<std::string> expected = {"<Request DeviceId='100'/>", kClear100};
    auto add = [&](const std::string& id, const std::string& bytes) {
        expected.push_back(SendFinger("100", id, bytes));
    };
    add("00000042", twoTemplates.substr(0, 384));  // bytes 48 to 431 of the file
    add("00000042", twoTemplates.substr(384));     // bytes 432 to 815
    add("00000123", Bytes(384, 9));
    add("00000777", "");
    add("00000999", Bytes(10, 1));
    add("5555", shortDigits);
    const std::string first4096 = Bytes(4096, 0);
    // 4096 bytes make ten chunks of 384 and a last one of 256, so 11 messages.
    for (size_t at = 0; at < first4096.size(); at += 384) add("6666", first4096.substr(at, 384));
    add(fits.substr(0, fits.size() - 4), Bytes(3, 7));
    add("", Bytes(100, 3));
    // 21 messages in all: the request, the clearing and 19 chunks.
    EXPECT_EQ(FromConsole(expected.size()), expected);
}

TEST_F(ConsoleServerTest, AFolderThatCannotBeListedSendsOnlyTheClearing) {
    ASSERT_TRUE(StartServer());
    server.SetRoot("Huellas", server.Dir() + "/missing");
    ServerConsole console(Port(), Keep());
    console.Open();
    console.OnSendFingerprints();
    // Marks the end of the upload: a template sent by mistake would stand between the clearing and
    // this message.
    console.SendDisco();
    EXPECT_EQ(FromConsole(2), (std::vector<std::string>{kClear100, "<Disco/>"}));
}

TEST_F(ConsoleServerTest, ADeviceIdOutOfRangeIsClampedForTheCannedMessagesOnly) {
    ASSERT_TRUE(StartServer());
    const std::string folder = Folder();
    WriteFile(folder + "/00000123a.fng", Bytes(384, 9));

    ServerConsole console(Port(), Keep());
    console.Open();
    console.SetDeviceIdText("250");
    // Setting the text does not limit the id; the card test and the request below do.
    EXPECT_EQ(console.DeviceId(), 250);
    std::array<bool, 10> fingers{};
    fingers[1] = true;
    console.OnWriteCardTest(fingers);
    console.SendRequest();
    ASSERT_EQ(FromConsole(2).size(), 2u);

    // The messages above left the console with 199, so the typed id is set again before the
    // upload.
    console.SetDeviceIdText("250");
    console.OnSendFingerprints();
    // The upload's messages carry 250, yet DeviceId() reads 199 once it has returned. The text
    // stays as typed.
    EXPECT_EQ(console.DeviceId(), 199);
    EXPECT_EQ(console.DeviceIdText(), "250");

    std::string writeCard =
        "<Invoke DeviceId='199' Action='WriteCard' Tarjeta='80' Sistema='1234'>"
        "<Params BinaryEncoding='HEXA'><Param Name='Template1'>";
    // The dummy template is 384 bytes of value 1, so 768 hexadecimal digits.
    for (int i = 0; i < 384; ++i) writeCard += "01";
    writeCard += "</Param></Params></Invoke>";
    EXPECT_EQ(FromConsole(4),
              (std::vector<std::string>{writeCard, "<Request DeviceId='199'/>",
                                        "<Invoke DeviceId='250' Action='ClearFinger'/>",
                                        SendFinger("250", "00000123", Bytes(384, 9))}));
}

TEST_F(ConsoleServerTest, TheCardWritingTestSendsADummyTemplatePerChosenFinger) {
    ASSERT_TRUE(StartServer());
    ServerConsole console(Port(), Keep());
    console.Open();
    std::array<bool, 10> fingers{};
    fingers[0] = fingers[3] = fingers[9] = true;
    console.OnWriteCardTest(fingers);
    // With no finger chosen the message still goes out, with empty Params.
    fingers = {};
    console.OnWriteCardTest(fingers);

    std::string expected =
        "<Invoke DeviceId='100' Action='WriteCard' Tarjeta='80' Sistema='1234'>"
        "<Params BinaryEncoding='HEXA'>";
    // Each dummy byte has the value of its finger: finger 3 gives "03" 384 times.
    for (const char* digit : {"0", "3", "9"}) {
        expected += std::string("<Param Name='Template") + digit + "'>";
        for (int i = 0; i < 384; ++i) expected += std::string("0") + digit;
        expected += "</Param>";
    }
    expected += "</Params></Invoke>";
    const std::string none =
        "<Invoke DeviceId='100' Action='WriteCard' Tarjeta='80' Sistema='1234'>"
        "<Params BinaryEncoding='HEXA'></Params></Invoke>";
    // The listed lines are checked for the full text, because the sink gets the message uncut.
    ASSERT_GE(listed.size(), 2u);
    EXPECT_EQ(listed[0], expected);
    EXPECT_EQ(listed[1], none);
    // The trace log cuts long lines: the server's record of the first one is its beginning.
    std::vector<std::string> received = FromConsole(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], expected.substr(0, received[0].size()));
    // Without a minimum length the prefix check above would pass even for an empty record.
    EXPECT_GT(received[0].size(), 1000u);
    EXPECT_EQ(received[1], none);
}

TEST_F(ConsoleServerTest, FreeMessagesComeFromTheFileWithTheDeviceId) {
    ASSERT_TRUE(StartServer());
    WorkingFolder here(server.Dir());
    WriteFile("mensajes.txt", "<Request DeviceId='%d'/>\n<Disco/>\n<Status DeviceId='%d'/>\n");
    ServerConsole console(Port(), Keep());
    console.Open();
    // The message keeps its line feed, and %d has become the starting id.
    EXPECT_EQ(console.MessageText(0), "<Request DeviceId='100'/>\n");
    console.SetDeviceIdText("105");
    // Changing the id loads the file again, so the texts take the new number.
    EXPECT_EQ(console.MessageText(0), "<Request DeviceId='105'/>\n");
    EXPECT_EQ(console.MessageText(2), "<Status DeviceId='105'/>\n");
    console.SendLine(0);
    console.SendLine(1);

    // A shorter file leaves the later messages as they were; a line of more than 255
    // characters makes two messages.
    WriteFile("mensajes.txt", std::string(300, 'x') + "\n");
    // The line is 301 characters with its line feed: 255 go to message 0, the other 45 and the
    // line feed to message 1.
    EXPECT_TRUE(console.LoadMessages());
    EXPECT_EQ(console.MessageText(0), std::string(255, 'x'));
    EXPECT_EQ(console.MessageText(1), std::string(45, 'x') + "\n");
    EXPECT_EQ(console.MessageText(2), "<Status DeviceId='105'/>\n");
    // No file: nothing changes.
    unlink("mensajes.txt");
    console.SetDeviceIdText("110");
    EXPECT_FALSE(console.LoadMessages());
    // The id is put in when the file is loaded, so without the file this message keeps 105
    // although the id is now 110.
    EXPECT_EQ(console.MessageText(2), "<Status DeviceId='105'/>\n");
    // The file had three lines, so the last of the ten messages was not filled.
    EXPECT_EQ(console.MessageText(9), "");

    EXPECT_EQ(FromConsole(2),
              (std::vector<std::string>{"<Request DeviceId='105'/>\n", "<Disco/>\n"}));
}

TEST_F(ConsoleServerTest, RepliesAreListedAndLoggedLineByLine) {
    ASSERT_TRUE(StartServer());
    // A separate client asks first, to learn the reply this server gives.
    const std::string disco = TestClient(server.Port()).Ask("<Disco/>").value_or("");
    // The reply must be longer than one listed piece of 100 characters, or the cutting would go
    // untested.
    ASSERT_GT(disco.size(), 100u);

    ServerConsole console(Port(), Keep());
    console.Open();
    console.SendDisco();
    console.SendDisco();
    // Both replies are in before the poll reads them, so one receive holds the two.
    ASSERT_TRUE(server.WaitForLog("R " + disco, 5000, 3));
    // The log line tells that the server handled the reply, not that its bytes are here; the pause
    // lets them arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    console.Poll();

    std::vector<std::string> expected = {"<Disco/>", "<Disco/>"};
    // The mark is put once per receive and counts towards the 100 characters. A reply of 250 would
    // give pieces of 100, 100 and 54 here, and of 100, 100 and 50 for the second reply, which is
    // cut on its own.
    const std::string first = ">>> " + disco;
    for (size_t at = 0; at < first.size(); at += 100) expected.push_back(first.substr(at, 100));
    for (size_t at = 0; at < disco.size(); at += 100) expected.push_back(disco.substr(at, 100));
    EXPECT_EQ(listed, expected);

    std::vector<std::string> logged = LogTexts(ConsoleLog());
    // The line feed that ends the console's format is not written.
    std::vector<std::string> trace = {"<<< <Disco/>", "<<< <Disco/>"};
    // Skips the two sent messages, which the log holds with "<<< " before them.
    trace.insert(trace.end(), expected.begin() + 2, expected.end());
    EXPECT_EQ(logged, trace);
}

TEST_F(ConsoleServerTest, WithoutAServerTheMessageIsDroppedAsInvalidSocket) {
    ASSERT_TRUE(StartServer());
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int unused = ntohs(address.sin_port);
    close(probe);  // nobody listens there now

    ServerConsole console([unused] { return unused; }, Keep());
    console.Open();
    EXPECT_FALSE(console.SendText("<Disco/>"));
    // Tries to connect again, so the error is listed a second time.
    console.SendRequest();
    EXPECT_FALSE(console.Connected());
    EXPECT_EQ(listed, (std::vector<std::string>{"!!! Invalid Socket", "!!! Invalid Socket"}));
    // The log holds the text without the "!!! " of the list.
    EXPECT_EQ(LogTexts(ConsoleLog()),
              (std::vector<std::string>{"Invalid Socket", "Invalid Socket"}));
}

TEST_F(ConsoleServerTest, AConnectionTheServerClosedIsDroppedAndTheNextSendConnectsAgain) {
    ASSERT_TRUE(StartServer());
    ServerConsole console(Port(), Keep());
    console.Open();
    console.SendDisco();
    ASSERT_TRUE(WaitUntil(
        [&] {
            console.Poll();
            // Two lines: the sent message and at least the first piece of its reply.
            return listed.size() >= 2;
        },
        5000));
    ASSERT_TRUE(console.Connected());

    ASSERT_EQ(server.Stop(), 0) << server.Stderr();
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The console notices the closed connection when it polls, so the loop must keep
            // polling.
            console.Poll();
            return !console.Connected();
        },
        5000));

    // Starts the fixture directly, so messagesBefore is not renewed; FromConsole is not used after
    // this point.
    ASSERT_TRUE(server.Start()) << server.Failure();
    // Makes index 0 the first line after the restart.
    listed.clear();
    EXPECT_TRUE(console.SendText("<Disco/>"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            console.Poll();
            return listed.size() >= 2;
        },
        5000));
    ASSERT_GE(listed.size(), 2u) << (listed.empty() ? "" : listed[0]);
    EXPECT_EQ(listed[0], "<Disco/>");
    EXPECT_EQ(listed[1].rfind(">>> <Disco>", 0), 0u) << listed[1];
}

TEST_F(ConsoleServerTest, TheUploadWaitsABoundedTimeForEachReply) {
    // The device takes a minute over each action: no reply comes within the test.
    ASSERT_TRUE(
        StartServer({{"action.ClearFinger.delay", 60000}, {"action.SendFinger.delay", 60000}}));
    const std::string folder = Folder();
    WriteFile(folder + "/00000001.fng", Bytes(384, 1));
    WriteFile(folder + "/00000002.fng", Bytes(384, 2));

    ServerConsole console(Port(), Keep());
    console.Open();
    console.SendRequest();
    // The request's answer is taken by the reply poll, as the dialog's timer would.
    ASSERT_TRUE(WaitUntil(
        [&] {
            console.Poll();
            return listed.size() >= 2;
        },
        5000));
    // Takes this answer off the connection before the upload; left unread, it could pass for the
    // reply to the clearing and shorten the first wait.
    ASSERT_NE(listed[1].find("Valid='true'"), std::string::npos) << listed[1];
    auto start = std::chrono::steady_clock::now();
    console.OnSendFingerprints();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Three messages, each waiting 500 ms (10 s scaled) for a reply that does not come.
    std::vector<std::string> received = FromConsole(4);
    // The request, the clearing and one chunk for each of the two files.
    EXPECT_EQ(received.size(), 4u);
    // Three waits of 500 ms make 1500, less some room for timer rounding. The upper limit is far
    // below the 30 s of unscaled waits.
    EXPECT_GE(ms, 1400) << server.Log();
    EXPECT_LT(ms, 8000);
}

}  // namespace
