// The card writer through the real server: veltdriver runs on a registry of its own with
// card-writer devices, and the test console's own card-writing message reaches them over TCP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "console/console_texts.h"
#include "console/template_files.h"
#include "ftp_fixture.h"
#include "server_fixture.h"

namespace fs = std::filesystem;
using calamo_test::FtpServer;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

namespace {

const int kReplyMs = 15000;
const char kCard[] = "0000000000000080";
const char kSystem[] = "0000000000001234";

std::string ReadFile(const std::string& path) {
    std::string content;
    console::ReadTemplateFile(path, &content);
    return content;
}

std::array<bool, 10> Fingers(std::initializer_list<int> chosen) {
    std::array<bool, 10> fingers{};
    for (int i : chosen) fingers[static_cast<size_t>(i)] = true;
    return fingers;
}

// What the console's dummy template of finger i is: 384 bytes of value i.
std::string Dummy(int i) {
    return std::string(384, static_cast<char>(i));
}

std::string Header(const std::vector<int>& fingers) {
    std::string file = std::string(kCard) + kSystem;
    for (size_t i = 0; i < 7; ++i)
        file += i < fingers.size() ? std::string("\x80\x01", 2) : std::string(2, '\0');
    file += "00";
    for (int i : fingers) file += Dummy(i);
    return file;
}

// A device uploading header-form files into /incoming of 127.0.0.1 as the writer.
velt_e2e::Settings FtpAccount() {
    return {{"path", "ftp:/incoming"},
            {"Modo", 1},
            {"ServidorFTP", "127.0.0.1"},
            {"UsuarioFTP", calamo_test::kWriter},
            {"ClaveFTP", calamo_test::kWriterPassword}};
}

std::string WriteCardOk(int id) {
    return "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
           "' Action='WriteCard' /></GenericResponse>";
}

class CalamoE2E : public ::testing::Test {
  protected:
    // Starts the server with the devices added so far and connects.
    void Start() {
        ASSERT_TRUE(server.Start()) << server.Failure();
        ASSERT_TRUE(client.Connect(server.Port()));
        ids = velt_e2e::DeviceIds(Ask("<Disco/>"));
    }
    std::string Ask(const std::string& message) {
        return client.Ask(message, kReplyMs).value_or("<no reply>");
    }
    // Requests the device (once) and sends it the console's card-writing test.
    std::string WriteCard(const std::string& device, const std::array<bool, 10>& fingers) {
        const int id = std::stoi(ids[device]);
        if (owned.insert(id).second) {
            EXPECT_EQ(velt_e2e::ErrorCodeOf(velt_e2e::RequestWhenReady(client, id)), 0);
        }
        return Ask(console::WriteCardMessage(id, fingers));
    }
    std::string Folder(const std::string& name) {
        const std::string folder = server.Dir() + "/" + name + "/";
        fs::create_directory(folder);
        return folder;
    }
    // Starts the server with one FTP device ("Remote") and its timers scaled down a
    // hundredfold (30 s become 300 ms); sends it the card-writing test and returns the answer's
    // code, checking that it came well before the unscaled bound.
    int ScaledRemoteWriteCard() {
        server.AddDevice("Remote", PluginPath("calamo"), FtpAccount());
        server.SetEnv("VELT_TIME_SCALE", "0.01");
        Start();
        const auto start = std::chrono::steady_clock::now();
        const int code = velt_e2e::ErrorCodeOf(WriteCard("Remote", Fingers({1})));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        return code;
    }
    // The server's own output and its trace log hold no trace of the text.
    void ExpectNowhere(const std::string& text) {
        EXPECT_EQ(server.Log().find(text), std::string::npos);
        EXPECT_EQ(server.Stderr().find(text), std::string::npos);
        EXPECT_EQ(ReadFile(server.Dir() + "/stdout.txt").find(text), std::string::npos);
    }

    ServerFixture server;
    TestClient client;
    std::map<std::string, std::string> ids;
    std::set<int> owned;
};

}  // namespace

TEST_F(CalamoE2E, DiscoAndStatus) {
    server.AddDevice("Cards", PluginPath("calamo"), {{"path", Folder("cards")}});
    Start();
    const std::string info = "Version='" CALAMO_VERSION
                             "' Type='CardWriter' Tech='FILE' Maker='VELT' Name='Cards' "
                             "DeviceId='100' />";
    EXPECT_EQ(Ask("<Disco/>"), "<Disco><Devices><Device " + info + "</Devices></Disco>");
    ASSERT_EQ(velt_e2e::ErrorCodeOf(velt_e2e::RequestWhenReady(client, 100)), 0);
    const std::string status = Ask("<Status DeviceId='100'/>");
    EXPECT_NE(status.find("Value='Ready' LastError='0'"), std::string::npos) << status;
}

// The console's message (card 80, system 1234, Tarjeta and Sistema as attributes, templates
// as hexadecimal Params) written in both forms, with some boxes and with all ten.
TEST_F(CalamoE2E, ConsoleCardWritingTest) {
    const std::string header = Folder("header"), bare = Folder("bare");
    server.AddDevice("Header", PluginPath("calamo"), {{"path", header}, {"Modo", 1}});
    server.AddDevice("Bare", PluginPath("calamo"), {{"path", bare}, {"LongitudTarjeta", 8}});
    Start();
    const int headerId = std::stoi(ids["Header"]), bareId = std::stoi(ids["Bare"]);

    EXPECT_EQ(WriteCard("Header", Fingers({2, 7})), WriteCardOk(headerId));
    EXPECT_EQ(ReadFile(header + kCard + ".fng"), Header({2, 7}));
    EXPECT_EQ(WriteCard("Header", Fingers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), WriteCardOk(headerId));
    EXPECT_EQ(ReadFile(header + kCard + ".fng"), Header({0, 1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(WriteCard("Bare", Fingers({5})), WriteCardOk(bareId));
    EXPECT_EQ(ReadFile(bare + "00000080.fng"), Dummy(5));
    EXPECT_EQ(WriteCard("Bare", Fingers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), WriteCardOk(bareId));
    for (int i = 0; i < 7; ++i) {
        const std::string name = std::string("00000080") + static_cast<char>('a' + i) + ".fng";
        EXPECT_EQ(ReadFile(bare + name), Dummy(i)) << name;
    }
    std::vector<std::string> names;
    ASSERT_TRUE(console::ListTemplateFiles(bare, &names));
    EXPECT_EQ(names.size(), 8u);  // 00000080.fng and 00000080a..g.fng

    // Without templates the bare form writes nothing.
    EXPECT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Bare", Fingers({}))), 1015);
}

// A header file read back by the console's template-file functions gives the card number and
// the templates the console sent.
TEST_F(CalamoE2E, ConsoleReadsBackAHeaderFile) {
    const std::string folder = Folder("cards");
    server.AddDevice("Cards", PluginPath("calamo"), {{"path", folder}, {"Modo", 1}});
    Start();
    ASSERT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Cards", Fingers({1, 3, 9}))), 0);

    std::vector<std::string> names;
    ASSERT_TRUE(console::ListTemplateFiles(folder, &names));
    ASSERT_EQ(names, std::vector<std::string>{std::string(kCard) + ".fng"});
    EXPECT_EQ(console::CardIdFromFileName(names[0]), kCard);
    std::string content;
    ASSERT_TRUE(console::ReadTemplateFile(folder + names[0], &content));
    EXPECT_EQ(console::TemplateChunks(console::TemplateData(content)),
              (std::vector<std::string>{Dummy(1), Dummy(3), Dummy(9)}));
}

// A FIFO as the debug output is not waited on: every card is written and answered at once,
// and the server's standard error tells once that the debug output is not written.
TEST_F(CalamoE2E, DebugOutputFifoIsRefusedOnce) {
    const std::string fifo = server.Dir() + "/debug.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = Folder("cards");
    server.AddDevice("Cards", PluginPath("calamo"), {{"path", folder}, {"Modo", 1}});
    server.SetEnv("VELT_DEBUG_OUTPUT", fifo);
    Start();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Cards", Fingers({i}))), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(ReadFile(folder + kCard + ".fng"), Header({i}));
    }
    const std::string told = "debug output " + fifo + " not written: is a FIFO\n";
    const std::string err = server.Stderr();
    const size_t at = err.find(told);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(told, at + 1), std::string::npos) << err;
}

// Without "path" the card files go to the server's working folder.
TEST_F(CalamoE2E, NoPathWritesIntoTheWorkingFolder) {
    server.AddDevice("Cards", PluginPath("calamo"), {{"Modo", 1}});
    Start();
    ASSERT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Cards", Fingers({4}))), 0);
    EXPECT_EQ(ReadFile(server.Dir() + "/" + kCard + ".fng"), Header({4}));
}

// The console's message uploaded to an FTP server; the password appears nowhere.
TEST_F(CalamoE2E, FtpUpload) {
    if (!calamo_test::FtpUnavailable().empty()) GTEST_SKIP() << calamo_test::FtpUnavailable();
    FtpServer ftp;
    ASSERT_TRUE(ftp.Start()) << ftp.Failure();
    velt_e2e::Settings refused = FtpAccount();
    refused["ClaveFTP"] = "Wr0ng-Pw-9x";
    server.AddDevice("Remote", PluginPath("calamo"), FtpAccount());
    server.AddDevice("Refused", PluginPath("calamo"), refused);
    server.SetEnv("VELT_DEBUG_OUTPUT", "stderr");
    Start();

    ASSERT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Remote", Fingers({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))),
              0);
    EXPECT_EQ(ReadFile(ftp.Root() + "incoming/" + kCard + ".fng"), Header({0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(velt_e2e::ErrorCodeOf(WriteCard("Refused", Fingers({1}))), 1016);
    EXPECT_TRUE(server.WaitForLog("Calamo: cannot open FTP site 127.0.0.1", kReplyMs));

    // The debugger output went to the server's standard error.
    EXPECT_NE(server.Stderr().find("Calamo::cannot open FTP site 127.0.0.1"), std::string::npos);
    ExpectNowhere(calamo_test::kWriterPassword);
    ExpectNowhere("Wr0ng-Pw-9x");
}

// A server that accepts and never answers: the login is given up after its (scaled) bound.
TEST_F(CalamoE2E, SilentFtpServerIsGivenUp) {
    if (!calamo_test::FtpUnavailable().empty()) GTEST_SKIP() << calamo_test::FtpUnavailable();
    calamo_test::SilentServer silent;
    ASSERT_TRUE(silent.Listening());
    EXPECT_EQ(ScaledRemoteWriteCard(), 1016);
    EXPECT_TRUE(silent.Accept(0));
}

// A server that never answers an upload: the upload is given up after its (scaled) bound.
TEST_F(CalamoE2E, StalledUploadIsGivenUp) {
    if (!calamo_test::FtpUnavailable().empty()) GTEST_SKIP() << calamo_test::FtpUnavailable();
    calamo_test::StallingFtpServer stalling;
    ASSERT_TRUE(stalling.Listening());
    EXPECT_EQ(ScaledRemoteWriteCard(), 1015);
    EXPECT_TRUE(stalling.SawUpload());
    EXPECT_TRUE(server.WaitForLog(
        "Calamo: cannot upload /incoming/0000000000000080.fng to 127.0.0.1: no progress", 1000));
}

int main(int argc, char** argv) {
    calamo_test::PrepareFtpNetwork();  // first, before any thread
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
