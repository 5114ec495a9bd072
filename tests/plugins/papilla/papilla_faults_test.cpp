// Papilla when things go wrong: a scanner that goes away, libraries that fail or are
// missing, sizes and texts the libraries hand back, and the server's thread asking for the
// serial number while the worker captures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "papilla_fixture.h"
#include "velt/errcode.h"

namespace fs = std::filesystem;
using namespace papilla_test;
using Clock = std::chrono::steady_clock;

namespace {

std::set<long> Threads(const std::string& answer) {
    std::istringstream in(answer.substr(2));
    std::set<long> out;
    long t;
    while (in >> t) out.insert(t);
    return out;
}

}  // namespace

// A scanner pulled out: the device reports "Error" and tries to open it again at a paced
// rate; put back, it is ready again and identifies.
TEST_F(PapillaTest, UnplugAndReplug) {
    DLLDriver* device = Start();
    Sim("unplug");
    ASSERT_TRUE(WaitStatus(device, "Error"));
    EXPECT_FALSE(device->Ready());
    const long inits = SimNumber("count UFS_Init");
    auto start = Clock::now();
    ASSERT_TRUE(
        velt_test::WaitUntil([&] { return SimNumber("count UFS_Init") >= inits + 5; }, Ms(10000)));
    // Five attempts, each after a pause of 500 ms at the time scale 0.02 (10 ms).
    EXPECT_GE(Clock::now() - start, Ms(40));
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Error");

    Sim("replug");
    Sim("finger 8");
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    ASSERT_EQ(
        Call(device, "SendFinger", {TextArg("Id", "55"), BinArg("Template", FingerTemplate(8))})
            .code,
        ERR_OK);
    Response found = Call(device, "IdentifyFinger");
    EXPECT_EQ(found.code, ERR_OK);
    EXPECT_EQ(found.Find("Id") ? found.Find("Id")->bytes : "", "55");
}

// A serial refresh that fails closes scanner and matcher; when the start after it fails at
// UFS_Init, the open step that succeeds later makes a new matcher, so matching works.
TEST_F(PapillaTest, ReopenAfterAFailedStartMakesAMatcher) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    const long created = SimNumber("count UFM_Create");
    Sim("fail init");
    Sim("fail serial");
    ASSERT_TRUE(WaitStatus(device, "Error"));
    EXPECT_TRUE(
        host.WaitForLog("[PP+]inicio() : ERROR invoking UFS_Init(). ufs_res = -1", Ms(10000)));
    EXPECT_EQ(SimNumber("count UFM_Ord2"), 1);  // the old matcher went with the close
    Sim("fail init 0");
    Sim("fail serial 0");
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    EXPECT_EQ(SimNumber("count UFM_Create"), created + 1);
    Sim("finger 2");
    EXPECT_EQ(Call(device, "VerifyFinger", {BinArg("Template", FingerTemplate(2))}).code, ERR_OK);
}

// Start failures at each step leave the device closed, with the log telling which.
TEST_F(PapillaTest, StartFailuresAreLogged) {
    struct Row {
        std::string fail;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"init -5", "[PP+]inicio() : ERROR invoking UFS_Init(). ufs_res = -5"},
        {"handle", "[PP+]inicio() : ERROR invoking GetCurrentScannerHandle(). m_hMatcher = 0"},
        {"create -9", "[PP+]inicio() : ERROR invoking UFM_Create(). ufm_ret=-9"},
        {"serial", "[PP+]inicio() : invoking ReadSerial()"},
    };
    for (const Row& row : rows) {
        Sim("reset");
        host.ClearLog();
        Sim("fail " + row.fail);
        DLLDriver* device = Start({}, false);
        EXPECT_TRUE(host.WaitForLog(row.line, Ms(10000))) << row.fail;
        EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Error");
        EXPECT_FALSE(host.HasLogContaining("OK. Created"));
        Sim("reset");
        EXPECT_TRUE(WaitStatus(device, "Ready")) << row.fail;
        // The device opens the scanner again and logs it: it ends before the next row.
        Reload();
    }
}

// Mended: the server's thread never calls the libraries. getDeviceSN gives the serial the
// worker read last, while two devices capture and refreshes fail and recover.
TEST_F(PapillaTest, SerialQueriesNeverReachTheLibraries) {
    DLLDriver* busy = Start({{"Reintentos", 1000000}});
    DLLDriver* idle = Start();
    Sim("capturedelay 2");
    ASSERT_TRUE(Send(busy, "ReadFinger", {TextArg("Sincro", "0")}));
    const long me = ThreadId();
    int cycles = 0;
    bool failing = false;
    const auto until = Clock::now() + std::chrono::seconds(20);
    std::set<std::string> seen;
    while (cycles < 3 && Clock::now() < until) {
        for (DLLDriver* device : {busy, idle}) {
            const char* sn = device->getDeviceSN();
            ASSERT_NE(sn, nullptr);
            seen.insert(sn);
            velt_test::Status(device);
        }
        const std::string value = velt_test::StatusValue(idle, "Value");
        if (!failing && value == "Ready") {
            Sim("fail serial");
            failing = true;
        } else if (failing && value == "Error") {
            Sim("fail serial 0");
            failing = false;
            ++cycles;
        }
    }
    EXPECT_EQ(cycles, 3);
    EXPECT_TRUE(WaitStatus(idle, "Ready"));
    EXPECT_GT(SimNumber("count UFS_Ord16"), 3);
    EXPECT_TRUE(seen.count("UF20A7X93K"));
    EXPECT_TRUE(seen.count(""));  // while the refresh failed
    const std::set<long> callers = Threads(Sim("threads"));
    EXPECT_EQ(callers.count(me), 0u);
    EXPECT_GE(callers.size(), 2u);  // the two workers
}

// Mended: a template longer than 384 bytes is refused before the action; the one held stays.
TEST_F(PapillaTest, OversizedTemplateIsRefused) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    Sim("finger 3");
    ASSERT_EQ(Call(device, "ReadFinger").code, ERR_OK);
    const long captures = SimNumber("count UFS_Ord16");
    Response r = Call(device, "VerifyFinger", {BinArg("Template", FingerTemplate(4) + "x")});
    EXPECT_EQ(r.code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(SimNumber("count UFS_Ord16"), captures);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OK);
}

// Mended: a template that cannot be rotated is answered 1006: before the action for the
// request's template, in place of the read answer for the answer's template.
TEST_F(PapillaTest, FailedRotationAnswers1006) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    Sim("finger 1");
    Sim("fail rotate -3");
    const long captures = SimNumber("count UFS_Ord16");
    Response request =
        Call(device, "VerifyFinger",
             {TextArg("RotateTemplate", "1"), BinArg("Template", FingerTemplate(1))});
    EXPECT_EQ(request.code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(SimNumber("count UFS_Ord16"), captures);
    EXPECT_TRUE(host.HasLogContaining(
        "[PP+]: from ParseParams : Error in process::RotateTemplate!. ufm_res = -3 m_hMatcher = "));
    // The template sent with it was not taken: nothing is held to verify with.
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(SimNumber("count UFS_Ord16"), captures);

    Response read = Call(device, "ReadFinger", {TextArg("RotateTemplate", "1")});
    EXPECT_EQ(read.code, ERR_OPERATION_FAILURE);
    EXPECT_TRUE(read.params.empty());
    EXPECT_EQ(velt_test::StatusValue(device, "Template"), "0");
    EXPECT_TRUE(
        host.HasLogContaining("[PP+]: from ST_READING_FINGER : Error in "
                              "process::RotateTemplate!. ufm_res = -3"));
}

// Mended: "PutImageWhenAvailable" answers once, with the image; the request then runs on
// as an asynchronous one.
TEST_F(PapillaTest, PutImageWhenAvailableAnswersOnce) {
    DLLDriver* device = Start({{"Reintentos", 3}});
    Sim("finger 2");
    Sim("imagesize 40 30");
    const std::vector<Arg> args = {TextArg("PutImageWhenAvailable", "1"), TextArg("Imagen", "1"),
                                   BinArg("Template", FingerTemplate(2))};
    Response early = Call(device, "VerifyFinger", args);
    EXPECT_EQ(early.code, ERR_OK);
    EXPECT_EQ(Names(early), (std::vector<std::string>{"Width", "Height", "Image"}));
    EXPECT_EQ(early.Find("Image")->bytes.size(), 1200u);
    ASSERT_TRUE(WaitEvent(device, "MATCHOK"));
    // The outcome is held for GetFinger.
    Response held = Call(device, "GetFinger", {TextArg("Imagen", "1")});
    EXPECT_EQ(held.action, "GetFinger");
    EXPECT_EQ(held.code, ERR_OK);

    // No match on any attempt: still one answer; "OPSTOP" tells the end.
    host.ClearEvents();
    Response again = Call(device, "VerifyFinger",
                          {TextArg("PutImageWhenAvailable", "1"), TextArg("Imagen", "1"),
                           BinArg("Template", FingerTemplate(9))});
    EXPECT_EQ(again.code, ERR_OK);
    ASSERT_TRUE(WaitEvent(device, "OPSTOP"));
    EXPECT_EQ(Events(device), (std::vector<std::string>{"FINGERON", "NOTMATCHOK", "NOTMATCHOK",
                                                        "NOTMATCHOK", "OPSTOP"}));
    // An asynchronous request gets its one answer at once and no early one.
    Response async = Call(device, "VerifyFinger",
                          {TextArg("Sincro", "0"), TextArg("PutImageWhenAvailable", "1"),
                           BinArg("Template", FingerTemplate(2))});
    EXPECT_EQ(async.code, ERR_OK);
    EXPECT_TRUE(async.params.empty());
    ASSERT_TRUE(WaitEvent(device, "MATCHOK"));
    Response next = Call(device, "ClearFinger");
    EXPECT_EQ(next.action, "ClearFinger");
}

// Mended: sizes from the libraries are checked before they are used.
TEST_F(PapillaTest, LibrarySizesAreChecked) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    Sim("finger 5");
    struct Row {
        std::string command;
        std::string undo;
        std::string line;  // logged by the failed attempt
    };
    const std::string sizeBack = "reportsize";
    const std::vector<Row> rows = {
        {"extractsize 385", "extractsize 0", ""},
        {"extractsize -4", "extractsize 0", ""},
        {"reportsize 0 300", sizeBack, "Error on Enroll::GetCaptureImageBufferInfo"},
        {"reportsize 300 -1", sizeBack, "Error on Enroll::GetCaptureImageBufferInfo"},
        {"reportsize 5000 5000", sizeBack, "Error on Enroll::GetCaptureImageBufferInfo"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        Sim(row.command);
        host.ClearEvents();
        host.ClearLog();
        Response r = Call(device, "ReadFinger", {TextArg("Imagen", "1")});
        EXPECT_EQ(r.code, ERR_OPERATION_FAILURE) << row.command;
        if (row.line.empty()) {
            EXPECT_EQ(Events(device),
                      (std::vector<std::string>{"FINGERON", "NOTGOODIMAGE", "OPSTOP"}))
                << row.command;
        } else {
            EXPECT_TRUE(host.HasLogContaining(row.line)) << row.command;
        }
        Sim(row.undo);
    }
    // No image of a refused size was copied.
    EXPECT_EQ(SimNumber("count UFS_Ord25"), 0);
    // A compare whose image size is refused ends its attempt there.
    Sim("reportsize 0 0");
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    Response v = Call(device, "VerifyFinger",
                      {TextArg("Imagen", "1"), BinArg("Template", FingerTemplate(5))});
    EXPECT_EQ(v.code, ERR_OPERATION_FAILURE);
    EXPECT_TRUE(host.HasLogContaining("Error on VerifyEnroll::GetCaptureImageBufferInfo"));
    EXPECT_EQ(SimNumber("count UFM_IdentifyInit"), 0);
}

// Without either library, or with a call missing, init fails with 1013 and one log line
// names what is missing.
TEST_F(PapillaTest, MissingLibraryOrCall) {
    const std::string lib = fs::path(plugin->Path()).parent_path().string();
    struct Row {
        std::string matcher;  // copied beside the plug-in ("" = none)
        std::string named;
    };
    const std::vector<Row> rows = {{"", "libUFMatcher.so"}, {NOROTATE_MATCHER, "UFM_Ord11"}};
    for (const Row& row : rows) {
        std::string dir = (fs::temp_directory_path() / "papilla-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        fs::copy_file(plugin->Path(), dir + "/libpapilla.so");
        fs::copy_file(lib + "/libUFScanner.so", dir + "/libUFScanner.so");
        if (!row.matcher.empty()) fs::copy_file(row.matcher, dir + "/libUFMatcher.so");
        {
            velt_test::RecordingHost other;
            velt_test::PluginLoader copy(dir + "/libpapilla.so", other);
            ASSERT_TRUE(copy.Loaded()) << copy.Error();
            int thrown = 0;
            try {
                copy.Init("Missing", 300);
            } catch (int code) {
                thrown = code;
            }
            EXPECT_EQ(thrown, ERR_CRITICAL_LIBRARY) << row.named;
            ASSERT_EQ(other.LogLines().size(), 1u);
            EXPECT_NE(other.LogLines()[0].find(row.named), std::string::npos)
                << other.LogLines()[0];
            EXPECT_EQ(other.LogLines()[0].find("Papilla::Missing: "), 0u);
        }
        fs::remove_all(dir);
    }
}
