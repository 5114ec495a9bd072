// The card-writer plug-in uploading to a real FTP server on 127.0.0.1 port 21.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "calamo_fixture.h"
#include "ftp_fixture.h"
#include "velt/errcode.h"

namespace fs = std::filesystem;
using namespace calamo_test;

namespace {

const char kWrongPassword[] = "Wr0ng-Pw-9x";

// Where the plug-in's debugger output goes (a file of this process).
std::string& DebugFile() {
    static std::string path;
    return path;
}

class CalamoFtpTest : public CalamoTest {
  protected:
    void SetUp() override {
        if (!FtpUnavailable().empty()) GTEST_SKIP() << FtpUnavailable();
        CalamoTest::SetUp();
    }

    // The settings of an FTP device writing into folder ("ftp:" + folder) as the writer.
    static Settings Ftp(const std::string& folder, int mode) {
        return {{"path", "ftp:" + folder}, {"Modo", mode},
                {"LongitudTarjeta", 8},    {"ServidorFTP", "127.0.0.1"},
                {"UsuarioFTP", kWriter},   {"ClaveFTP", kWriterPassword}};
    }

    // Nothing written to the trace log or the debugger output holds a password.
    void ExpectNoPasswordInLog() {
        std::vector<std::string> texts = Host().LogLines();
        texts.push_back(ReadFile(DebugFile()));
        for (const std::string& text : texts) {
            EXPECT_EQ(text.find(kWriterPassword), std::string::npos) << text;
            EXPECT_EQ(text.find(kReaderPassword), std::string::npos) << text;
            EXPECT_EQ(text.find(kWrongPassword), std::string::npos) << text;
        }
    }
};

std::string Header(const std::string& card, size_t n) {
    std::string header = card + std::string(16, '0');
    for (size_t i = 0; i < 7; ++i)
        header += i < n ? std::string("\x80\x01", 2) : std::string(2, '\0');
    return header + "00";
}

}  // namespace

TEST_F(CalamoFtpTest, UploadsAreByteExact) {
    FtpServer server;
    ASSERT_TRUE(server.Start()) << server.Failure();
    const std::string incoming = server.Root() + "incoming/";
    WriteFile(incoming + "00000080.fng", std::string(5000, 'o'));  // replaced whole

    DLLDriver* header = StartDevice(Ftp("/incoming", 1));
    EXPECT_EQ(Call(header, "WriteCard",
                   {Text("Tarjeta", "80"), Template(0, 384, '\x01'), Template(4, 2, '\x04')}),
              ERR_OK);
    EXPECT_EQ(ReadFile(incoming + "00000080.fng"), Header("0000000000000080", 2) +
                                                       std::string(384, '\x01') + "\x04\x04" +
                                                       std::string(382, '\0'));

    // Bare files, into a folder named from the login folder.
    DLLDriver* bare = StartDevice(Ftp("incoming/", 0));
    EXPECT_EQ(Call(bare, "WriteCard",
                   {Text("Tarjeta", "81"), Template(0, 384, 'a'), Template(1, 384, 'b'),
                    Template(2, 384, 'c')}),
              ERR_OK);
    for (char c : {'a', 'b', 'c'})
        EXPECT_EQ(ReadFile(incoming + "00000081" + c + ".fng"), std::string(384, c)) << c;
    EXPECT_EQ(
        Tree(server.Root()),
        (std::vector<std::string>{"incoming/", "incoming/00000080.fng", "incoming/00000081a.fng",
                                  "incoming/00000081b.fng", "incoming/00000081c.fng"}));
    ExpectNoPasswordInLog();
}

// Each failure gives its code and leaves the server's folders as they were.
TEST_F(CalamoFtpTest, FailuresGiveTheirCodes) {
    FtpServer server;
    ASSERT_TRUE(server.Start()) << server.Failure();
    struct Case {
        const char* what;
        Settings changes;
        int code;
    };
    const Case cases[] = {
        {"wrong password", {{"ClaveFTP", kWrongPassword}}, ERR_CANNOT_OPEN_FTP},
        {"unknown user", {{"UsuarioFTP", "nobody"}}, ERR_CANNOT_OPEN_FTP},
        {"server not usable in a URL", {{"ServidorFTP", "127.0.0.1/x"}}, ERR_CANNOT_OPEN_FTP},
        {"user who may only read",
         {{"UsuarioFTP", kReader}, {"ClaveFTP", kReaderPassword}},
         ERR_CANNOT_OPEN_FILE},
        {"missing remote folder", {{"path", "ftp:/missing"}}, ERR_CANNOT_OPEN_FILE},
        {"no template in the bare form", {{"Modo", 0}}, ERR_CANNOT_OPEN_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = Ftp("/incoming", 1);
        for (const auto& [key, value] : c.changes) settings[key] = value;
        const bool withTemplate = settings["Modo"] != Setting(0);
        std::vector<Param> params = {Text("Tarjeta", "90")};
        if (withTemplate) params.push_back(Template(0, 384, 't'));
        EXPECT_EQ(Call(StartDevice(settings), "WriteCard", params), c.code);
        EXPECT_EQ(Tree(server.Root()), std::vector<std::string>{"incoming/"});
    }
    EXPECT_TRUE(Host().HasLogContaining("Calamo: cannot open FTP site 127.0.0.1"));
    EXPECT_TRUE(Host().HasLogContaining("Calamo: cannot upload /incoming/00000090.fng"));
    EXPECT_NE(ReadFile(DebugFile()).find("Calamo::cannot open FTP site 127.0.0.1"),
              std::string::npos);
    ExpectNoPasswordInLog();

    // A stopped server.
    server.Stop();
    EXPECT_EQ(Call(StartDevice(Ftp("/incoming", 1)), "WriteCard", {Text("Tarjeta", "91")}),
              ERR_CANNOT_OPEN_FTP);
}

// Requests refused before any connection: the server never hears of them.
TEST_F(CalamoFtpTest, RefusedRequestsNeverConnect) {
    SilentServer silent;
    ASSERT_TRUE(silent.Listening());
    struct Case {
        const char* what;
        Settings changes;
        std::vector<Param> params;
        int code;
    };
    const Case cases[] = {
        {"name with a slash", {}, {Text("Tarjeta", "AAAA/../BB")}, ERR_CANNOT_OPEN_FILE},
        {"name with a line end", {}, {Text("Tarjeta", "1\r\nDELE x")}, ERR_CANNOT_OPEN_FILE},
        {"template too long", {}, {Template(0, 385, 'x')}, ERR_OPERATION_FAILURE},
        {"no server", {{"ServidorFTP", std::string()}}, {}, ERR_CANNOT_OPEN_FTP},
        {"no user", {{"UsuarioFTP", std::string()}}, {}, ERR_CANNOT_OPEN_FTP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = Ftp("/incoming", 1);
        for (const auto& [key, value] : c.changes) settings[key] = value;
        EXPECT_EQ(Call(StartDevice(settings), "WriteCard", c.params), c.code);
        EXPECT_FALSE(silent.Accept(0));
    }
    // A setting that is not there at all.
    for (const char* missing : {"ServidorFTP", "UsuarioFTP", "ClaveFTP"}) {
        SCOPED_TRACE(missing);
        Settings settings = Ftp("/incoming", 1);
        settings.erase(missing);
        EXPECT_EQ(Call(StartDevice(settings), "WriteCard", {}), ERR_CANNOT_OPEN_FTP);
        EXPECT_FALSE(silent.Accept(0));
    }
}

// A server that never answers: the device is busy with the request, and a stop ends the
// attempt at once rather than after the 30 s bound of a login.
TEST_F(CalamoFtpTest, StopAbortsAHangingSession) {
    SilentServer silent;
    ASSERT_TRUE(silent.Listening());
    DLLDriver* device = StartDevice(Ftp("/incoming", 1));
    Send(device, "WriteCard", {Text("Tarjeta", "92")});
    ASSERT_TRUE(silent.Accept(10000));
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Busy");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(plugin->Finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

int main(int argc, char** argv) {
    PrepareFtpNetwork();  // first, before any thread
    DebugFile() =
        (fs::temp_directory_path() / ("calamo-debug-" + std::to_string(getpid()) + ".txt"))
            .string();
    setenv("VELT_DEBUG_OUTPUT", DebugFile().c_str(), 1);
    // A proxy named by the environment is not used: the uploads go direct.
    setenv("ftp_proxy", "http://127.0.0.1:9", 1);
    setenv("all_proxy", "http://127.0.0.1:9", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    fs::remove(DebugFile());
    return result;
}
