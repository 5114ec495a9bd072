// The fingerprint action set, through a test device on the kit whose captures the test
// scripts with the device's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fingerprint_fixture.h"
#include "velt/errcode.h"

using namespace fingerprint_test;
using Clock = std::chrono::steady_clock;

namespace {

size_t CountOf(const std::vector<std::string>& events, const std::string& name) {
    return static_cast<size_t>(std::count(events.begin(), events.end(), name));
}

}  // namespace

TEST_F(FingerprintTest, StatusInfoAndSerial) {
    host.PutString("Finger100", "Serial", "AB12cd");
    DLLDriver* device = Start();
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(velt_test::Texts(velt_test::Status(device)),
              (std::vector<std::pair<std::string, std::string>>{
                  {"deviceSN", "AB12cd"}, {"Value", "Ready"}, {"Image", "0"}, {"Template", "0"}}));
    ASSERT_NE(device->getDeviceSN(), nullptr);
    EXPECT_STREQ(device->getDeviceSN(), "AB12cd");
    char text[64] = "unchanged";
    device->getErrorDescription(text, 1006, nullptr);
    EXPECT_STREQ(text, "unchanged");

    // A held result shows in the status until it is answered.
    Set(device, "Finger", 2);
    Response r = Call(device, "ReadFinger", {TextArg("Sincro", "0")});
    EXPECT_EQ(r.code, ERR_OK);
    ASSERT_TRUE(WaitEvent(device, "ENROLL"));
    EXPECT_TRUE(velt_test::WaitUntil(
        [&] { return velt_test::StatusValue(device, "Template") == "1"; }, Ms(10000)));
    EXPECT_EQ(velt_test::StatusValue(device, "Image"), "1");  // kept for the asynchronous run
}

// A device that does not open reports "Error" and tries again after a pause each time.
TEST_F(FingerprintTest, FailedOpensArePacedUntilTheDeviceOpens) {
    auto start = Clock::now();
    DLLDriver* device = Start({{"OpenFails", 3}}, false);
    EXPECT_TRUE(WaitStatus(device, "Ready"));
    auto took = Clock::now() - start;
    EXPECT_EQ(Count(device, "OpenCalls"), 4);
    // Three pauses of 500 ms at the tests' time scale (0.02): 10 ms each.
    EXPECT_GE(took, Ms(30));
    EXPECT_TRUE(device->Ready());
}

// "Reintentos" captures per request ("CoreDetect" 2 doubles them); core detection is on
// for the first "Reintentos" attempts with "CoreDetect" 1 or 2. The step after the last
// failed capture raises "OPSTOP" and answers 1006, closing the device.
TEST_F(FingerprintTest, AttemptsFollowTheSettings) {
    struct Row {
        std::vector<std::pair<std::string, int>> settings;
        int captures;
        std::string core;
    };
    const std::vector<Row> rows = {
        {{}, 3, "000"},
        {{{"Reintentos", 3}, {"CoreDetect", 0}}, 3, "000"},
        {{{"Reintentos", 3}, {"CoreDetect", 1}}, 3, "110"},
        {{{"Reintentos", 3}, {"CoreDetect", 2}}, 6, "110000"},
        {{{"Reintentos", 1}, {"CoreDetect", 7}}, 1, "0"},
        {{{"Reintentos", 0}}, 0, ""},
    };
    for (const Row& row : rows) {
        DLLDriver* device = Start(row.settings);
        Response r = Call(device, "ReadFinger");
        SCOPED_TRACE(Name(device));
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.action, "ReadFinger");
        EXPECT_EQ(r.code, ERR_OPERATION_FAILURE);
        EXPECT_TRUE(r.params.empty());
        EXPECT_EQ(Count(device, "ReadCaptures"), row.captures);
        EXPECT_EQ(SettingText(device, "CoreHistory"), row.core);
        std::vector<std::string> events = Events(device);
        EXPECT_EQ(CountOf(events, "NOTGOODIMAGE"), static_cast<size_t>(row.captures));
        EXPECT_EQ(CountOf(events, "OPSTOP"), 1u);
        EXPECT_EQ(Count(device, "Closes"), 1);
        // Closed, then opened again.
        EXPECT_TRUE(WaitStatus(device, "Ready"));
        EXPECT_EQ(Count(device, "OpenCalls"), 2);
    }
}

TEST_F(FingerprintTest, SynchronousReadAnswersTemplateImageAndSerial) {
    host.PutString("Finger100", "Serial", "SN77");
    DLLDriver* device = Start({{"Finger", 3}});
    Response r = Call(device, "ReadFinger", {TextArg("Imagen", "1")});
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.code, ERR_OK);
    EXPECT_EQ(Names(r),
              (std::vector<std::string>{"Template", "Width", "Height", "Image", "deviceSN"}));
    EXPECT_EQ(r.Find("Template")->type, 1);
    EXPECT_EQ(Value(r, "Template"), TemplateOf(3));
    EXPECT_EQ(Value(r, "Width"), "6");
    EXPECT_EQ(Value(r, "Height"), "4");
    EXPECT_EQ(Value(r, "Image"), ImageOf(3));
    EXPECT_EQ(Value(r, "deviceSN"), "SN77");
    EXPECT_EQ(Events(device), (std::vector<std::string>{"FINGERON", "ENROLL"}));
    // The answer took the held result with it.
    EXPECT_EQ(velt_test::StatusValue(device, "Template"), "0");
    EXPECT_EQ(Call(device, "GetFinger").code, ERR_OPERATION_FAILURE);
}

// "Sincro" 0 answers at once; GetFinger answers what the run kept, once.
TEST_F(FingerprintTest, AsynchronousReadThenGetFingerTwice) {
    DLLDriver* device = Start({{"Finger", 5}});
    Response first = Call(device, "ReadFinger", {TextArg("Sincro", "0")});
    ASSERT_TRUE(first.received);
    EXPECT_EQ(first.action, "ReadFinger");
    EXPECT_EQ(first.code, ERR_OK);
    EXPECT_TRUE(first.params.empty());
    ASSERT_TRUE(WaitEvent(device, "ENROLL"));

    Response got = Call(device, "GetFinger");
    EXPECT_EQ(got.action, "GetFinger");
    EXPECT_EQ(got.code, ERR_OK);
    EXPECT_EQ(Names(got), (std::vector<std::string>{"Template", "deviceSN"}));
    EXPECT_EQ(Value(got, "Template"), TemplateOf(5));
    EXPECT_EQ(Count(device, "ReadCaptures"), 1);

    Response again = Call(device, "GetFinger");
    EXPECT_EQ(again.code, ERR_OPERATION_FAILURE);
    EXPECT_TRUE(again.params.empty());
    // Nothing held: the device was closed and opens again.
    EXPECT_EQ(Count(device, "Closes"), 1);
    EXPECT_TRUE(WaitStatus(device, "Ready"));
}

// An asynchronous run keeps the image even when it did not ask for it; GetFinger with
// "Imagen" 1 needs one.
TEST_F(FingerprintTest, GetFingerWithImage) {
    struct Row {
        int image;  // the device can take an image
        int code;
        std::vector<std::string> names;
    };
    for (const Row& row : {Row{1, ERR_OK, {"Template", "Width", "Height", "Image", "deviceSN"}},
                           Row{0, ERR_OPERATION_FAILURE, {}}}) {
        DLLDriver* device = Start({{"Finger", 6}, {"Image", row.image}});
        SCOPED_TRACE(Name(device));
        EXPECT_EQ(Call(device, "ReadFinger", {TextArg("Sincro", "0")}).code, ERR_OK);
        ASSERT_TRUE(WaitEvent(device, "ENROLL"));
        Response got = Call(device, "GetFinger", {TextArg("Imagen", "1")});
        EXPECT_EQ(got.code, row.code);
        EXPECT_EQ(Names(got), row.names);
        if (row.code == ERR_OK) {
            EXPECT_EQ(Value(got, "Image"), ImageOf(6));
            EXPECT_EQ(Value(got, "Template"), TemplateOf(6));
        } else {
            EXPECT_EQ(Count(device, "Closes"), 1);
        }
    }
}

// Requests answered in the dispatch get one answer, whatever "Sincro" says; every request
// gets exactly one answer, in order.
TEST_F(FingerprintTest, EveryRequestIsAnsweredOnce) {
    DLLDriver* device = Start({{"Finger", 1}});
    struct Row {
        std::string action;
        std::vector<Arg> args;
        int code;
    };
    const std::vector<Row> rows = {
        {"SendFinger",
         {TextArg("Sincro", "0"), TextArg("Id", "4"), BinArg("Template", TemplateOf(1))},
         ERR_OK},
        {"ClearFinger", {TextArg("Sincro", "0")}, ERR_OK},
        {"SendFinger", {TextArg("Id", "4")}, ERR_OK},  // the template last held
        {"ClearFinger", {}, ERR_OK},
        {"readfinger", {}, ERR_UNKNOWN_COMMAND},
        {"Nothing", {TextArg("Sincro", "0")}, ERR_UNKNOWN_COMMAND},
        {"GetFinger", {TextArg("Sincro", "0")}, ERR_OPERATION_FAILURE},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        Response r = Call(device, row.action, row.args);
        ASSERT_TRUE(r.received) << row.action;
        EXPECT_EQ(r.action, row.action);
        EXPECT_EQ(r.code, row.code) << row.action;
        EXPECT_TRUE(r.params.empty()) << row.action;
    }
    // Nothing else came: the next answer is the next request's.
    Response last = Call(device, "ClearFinger");
    EXPECT_EQ(last.action, "ClearFinger");
    EXPECT_EQ(Count(device, "ReadCaptures"), 0);
}

// Attempts of an asynchronous read running out: one "OPSTOP", no second answer, and the
// device stays open.
TEST_F(FingerprintTest, AsynchronousRunOutOfAttempts) {
    DLLDriver* device = Start({{"Reintentos", 2}});
    EXPECT_EQ(Call(device, "ReadFinger", {TextArg("Sincro", "0")}).code, ERR_OK);
    ASSERT_TRUE(WaitEvent(device, "OPSTOP"));
    Response next = Call(device, "ClearFinger");
    EXPECT_EQ(next.action, "ClearFinger");
    EXPECT_EQ(CountOf(Events(device), "OPSTOP"), 1u);
    EXPECT_EQ(Count(device, "ReadCaptures"), 2);
    EXPECT_EQ(Count(device, "Closes"), 0);
    EXPECT_EQ(Count(device, "OpenCalls"), 1);
}

// A compare that never matches: 1012 with the image when the image was asked for and
// kept, else 1006 (the device closed).
TEST_F(FingerprintTest, VerifyNeverMatching) {
    struct Row {
        int image;
        int code;
        std::vector<std::string> names;
        int closes;
    };
    for (const Row& row : {Row{1, ERR_IDENTIFICATION_FAILURE, {"Width", "Height", "Image"}, 0},
                           Row{0, ERR_OPERATION_FAILURE, {}, 1}}) {
        DLLDriver* device = Start({{"Finger", 2}, {"Image", row.image}, {"Reintentos", 2}});
        SCOPED_TRACE(Name(device));
        Response r = Call(device, "VerifyFinger",
                          {TextArg("Imagen", "1"), BinArg("Template", TemplateOf(9))});
        EXPECT_EQ(r.code, row.code);
        EXPECT_EQ(Names(r), row.names);
        if (row.image) {
            EXPECT_EQ(Value(r, "Image"), ImageOf(2));
        }
        EXPECT_EQ(Events(device),
                  (std::vector<std::string>{"FINGERON", "NOTMATCHOK", "NOTMATCHOK", "OPSTOP"}));
        EXPECT_EQ(Count(device, "Closes"), row.closes);
        EXPECT_EQ(velt_test::StatusValue(device, "Image"), "0");
    }
}

TEST_F(FingerprintTest, VerifyAndIdentifyMatching) {
    DLLDriver* device = Start({{"Finger", 4}});
    Response v = Call(device, "VerifyFinger", {BinArg("Template", TemplateOf(4))});
    EXPECT_EQ(v.code, ERR_OK);
    EXPECT_EQ(Names(v), (std::vector<std::string>{"deviceSN"}));

    for (int id : {10, 11, 12})
        ASSERT_EQ(
            Call(device, "SendFinger",
                 {TextArg("Id", std::to_string(id)), TextArg("Finger", std::to_string(id - 9)),
                  BinArg("Template", TemplateOf(id - 8))})
                .code,
            ERR_OK);
    Response i = Call(device, "IdentifyFinger", {TextArg("Imagen", "1")});
    EXPECT_EQ(i.code, ERR_OK);
    EXPECT_EQ(Names(i),
              (std::vector<std::string>{"Width", "Height", "Image", "Id", "Finger", "deviceSN"}));
    EXPECT_EQ(Value(i, "Id"), "12");
    EXPECT_EQ(Value(i, "Finger"), "3");
}

// An Abort while a capture runs: the request is given up without an answer. A new request
// in place of a running one is taken and answered after the cancel.
TEST_F(FingerprintTest, CancelAndReplaceARunningCapture) {
    DLLDriver* device = Start({{"Reintentos", 1000000}});
    ASSERT_TRUE(Send(device, "ReadFinger"));
    ASSERT_TRUE(
        velt_test::WaitUntil([&] { return Count(device, "ReadCaptures") >= 2; }, Ms(10000)));
    ASSERT_TRUE(Send(device, ""));  // Abort
    EXPECT_TRUE(WaitStatus(device, "Ready"));
    Response next = Call(device, "ClearFinger");
    EXPECT_EQ(next.action, "ClearFinger");
    EXPECT_EQ(next.code, ERR_OK);

    ASSERT_TRUE(Send(device, "IdentifyFinger"));
    int before = Count(device, "CompareCaptures");
    ASSERT_TRUE(
        velt_test::WaitUntil([&] { return Count(device, "CompareCaptures") > before; }, Ms(10000)));
    ASSERT_TRUE(
        Send(device, "SendFinger", {TextArg("Id", "8"), BinArg("Template", TemplateOf(1))}));
    Response replaced = Next(device);
    EXPECT_EQ(replaced.action, "SendFinger");
    EXPECT_EQ(replaced.code, ERR_OK);
    EXPECT_EQ(velt_test::StatusValue(device, "Value"), "Ready");
    EXPECT_EQ(CountOf(Events(device), "OPSTOP"), 0u);
}

// A request with no "Template" works with the template last held (sent or read); with
// none held at all, SendFinger and VerifyFinger answer 1006 at once: nothing stored, no
// capture.
TEST_F(FingerprintTest, TemplateLastHeldAndNoneHeld) {
    DLLDriver* device = Start({{"Finger", 3}, {"Reintentos", 1}});
    EXPECT_EQ(Call(device, "SendFinger", {TextArg("Id", "1")}).code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(Count(device, "CompareCaptures"), 0);
    // Nothing was stored: the identification finds no entry.
    EXPECT_EQ(Call(device, "IdentifyFinger").code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(Count(device, "CompareCaptures"), 1);
    ASSERT_TRUE(WaitStatus(device, "Ready"));

    // Read, then verify and store with what was read.
    EXPECT_EQ(Call(device, "ReadFinger").code, ERR_OK);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OK);
    EXPECT_EQ(Call(device, "SendFinger", {TextArg("Id", "9")}).code, ERR_OK);
    Response found = Call(device, "IdentifyFinger");
    EXPECT_EQ(found.code, ERR_OK);
    EXPECT_EQ(Value(found, "Id"), "9");

    // A sent template is the one held next.
    EXPECT_EQ(
        Call(device, "SendFinger", {TextArg("Id", "2"), BinArg("Template", TemplateOf(7))}).code,
        ERR_OK);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OPERATION_FAILURE);
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    Set(device, "Finger", 7);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OK);
}

// A template too long for the device is refused before the action; the one held stays.
TEST_F(FingerprintTest, OversizedTemplateIsRefused) {
    DLLDriver* device = Start({{"Finger", 2}});
    EXPECT_EQ(Call(device, "ReadFinger").code, ERR_OK);
    std::string big = TemplateOf(5) + "x";
    for (const char* action : {"SendFinger", "VerifyFinger", "IdentifyFinger"}) {
        Response r = Call(device, action, {TextArg("Id", "5"), BinArg("Template", big)});
        EXPECT_EQ(r.code, ERR_OPERATION_FAILURE) << action;
        EXPECT_EQ(r.action, action);
    }
    EXPECT_EQ(Count(device, "CompareCaptures"), 0);
    EXPECT_EQ(host.LogCount("does not fit"), 3);
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OK);
    // Exactly the capacity is taken.
    EXPECT_EQ(Call(device, "SendFinger", {BinArg("Template", TemplateOf(5))}).code, ERR_OK);
}

// The 1001st template is refused with 1006 and a trace line; ClearFinger empties the store.
TEST_F(FingerprintTest, FullStoreRefusesAndClearStartsAgain) {
    DLLDriver* device = Start({{"Finger", 1}, {"Reintentos", 1}});
    for (int i = 0; i < 1000; ++i) {
        Response r =
            Call(device, "SendFinger",
                 {TextArg("Id", std::to_string(1000 + i)), BinArg("Template", TemplateOf(i))});
        ASSERT_EQ(r.code, ERR_OK) << i;
    }
    Response refused =
        Call(device, "SendFinger", {TextArg("Id", "7"), BinArg("Template", TemplateOf(1))});
    EXPECT_EQ(refused.code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(host.LogCount("template store full"), 1);
    // Finger 1 is entry 1 (Id 1001), not the refused one.
    Response found = Call(device, "IdentifyFinger");
    EXPECT_EQ(found.code, ERR_OK);
    EXPECT_EQ(Value(found, "Id"), "1001");

    EXPECT_EQ(Call(device, "ClearFinger").code, ERR_OK);
    EXPECT_EQ(
        Call(device, "SendFinger", {TextArg("Id", "7"), BinArg("Template", TemplateOf(1))}).code,
        ERR_OK);
    found = Call(device, "IdentifyFinger");
    EXPECT_EQ(Value(found, "Id"), "7");
}

// The held result of a capture is not the template a later request brings.
TEST_F(FingerprintTest, UploadDoesNotReplaceTheHeldCapture) {
    DLLDriver* device = Start({{"Finger", 4}});
    EXPECT_EQ(Call(device, "ReadFinger", {TextArg("Sincro", "0")}).code, ERR_OK);
    ASSERT_TRUE(WaitEvent(device, "ENROLL"));
    EXPECT_EQ(
        Call(device, "SendFinger", {TextArg("Id", "1"), BinArg("Template", TemplateOf(8))}).code,
        ERR_OK);
    Response got = Call(device, "GetFinger");
    EXPECT_EQ(got.code, ERR_OK);
    EXPECT_EQ(Value(got, "Template"), TemplateOf(4));
}

// What the test console sends: a bare ClearFinger, then SendFinger with the card number as
// an attribute text and the template as a binary Param, no "Finger", no "Sincro". Decimal
// texts read as the standard conversion does, clamped to 32 bits.
TEST_F(FingerprintTest, ConsoleUploadAndDecimalTexts) {
    DLLDriver* device = Start({{"Finger", 1}, {"Reintentos", 1}});
    EXPECT_EQ(Call(device, "ClearFinger").code, ERR_OK);
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"00000123", "123"},
        {"", "0"},
        {"12abc", "12"},
        {"abc", "0"},
        {" -5", "-5"},
        {"99999999999", "2147483647"},
        {"-99999999999", "-2147483648"},
    };
    for (const auto& id : ids) {
        ASSERT_EQ(Call(device, "ClearFinger").code, ERR_OK);
        ASSERT_EQ(
            Call(device, "SendFinger", {TextArg("Id", id.first), BinArg("Template", TemplateOf(1))})
                .code,
            ERR_OK);
        Response found = Call(device, "IdentifyFinger");
        ASSERT_EQ(found.code, ERR_OK) << id.first;
        EXPECT_EQ(Value(found, "Id"), id.second) << id.first;
        EXPECT_EQ(Value(found, "Finger"), "0");
    }
    // "Sincro" that is not a number counts as 0: asynchronous.
    Response async = Call(device, "ReadFinger", {TextArg("Sincro", "abc")});
    EXPECT_EQ(async.code, ERR_OK);
    EXPECT_TRUE(async.params.empty());
    ASSERT_TRUE(WaitEvent(device, "ENROLL"));
    Response sync = Call(device, "ReadFinger", {TextArg("Sincro", "1")});
    EXPECT_EQ(Names(sync), (std::vector<std::string>{"Template", "deviceSN"}));
}

// A capture that finds the device gone: the request waits for the reopen and goes on with
// its remaining attempts; failed reopens use attempts too.
TEST_F(FingerprintTest, DeviceLostDuringARequest) {
    DLLDriver* device = Start({{"Finger", 3}, {"CloseOnCapture", 1}});
    Response r = Call(device, "ReadFinger");
    EXPECT_EQ(r.code, ERR_OK);
    EXPECT_EQ(Value(r, "Template"), TemplateOf(3));
    EXPECT_EQ(Count(device, "ReadCaptures"), 2);
    EXPECT_EQ(Count(device, "OpenCalls"), 2);

    DLLDriver* lost = Start({{"Finger", 3}, {"CloseOnCapture", 1}, {"Reintentos", 3}});
    Set(lost, "OpenFails", 100);
    Response failed = Call(lost, "VerifyFinger", {BinArg("Template", TemplateOf(3))});
    EXPECT_EQ(failed.code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(Count(lost, "CompareCaptures"), 1);
    // The capture, then three failed reopens (the worker goes on trying afterwards).
    EXPECT_GE(Count(lost, "OpenCalls"), 1 + 3);
    EXPECT_EQ(CountOf(Events(lost), "OPSTOP"), 1u);
    EXPECT_EQ(velt_test::StatusValue(lost, "Value"), "Error");
    Set(lost, "OpenFails", 0);
    EXPECT_TRUE(WaitStatus(lost, "Ready"));

    // An Abort while the device is gone ends the request too.
    DLLDriver* aborted = Start({{"Finger", 3}, {"Reintentos", 1000000}});
    Set(aborted, "CloseOnCapture", 1);
    Set(aborted, "OpenFails", 1000000);
    ASSERT_TRUE(Send(aborted, "ReadFinger", {TextArg("Sincro", "1")}));
    ASSERT_TRUE(WaitStatus(aborted, "Error"));
    ASSERT_TRUE(Send(aborted, ""));
    Set(aborted, "OpenFails", 0);
    ASSERT_TRUE(WaitStatus(aborted, "Ready"));
    Response after = Call(aborted, "ClearFinger");
    EXPECT_EQ(after.action, "ClearFinger");
    EXPECT_EQ(CountOf(Events(aborted), "OPSTOP"), 0u);
}

// Unloading with templates, an image and an uncollected answer held frees them all (the
// fixture checks the host's heap after every test).
TEST_F(FingerprintTest, UnloadFreesWhatIsHeld) {
    DLLDriver* a = Start({{"Finger", 2}});
    DLLDriver* b = Start({{"Finger", 3}});
    for (DLLDriver* device : {a, b}) {
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(
                Call(device, "SendFinger", {TextArg("Id", "1"), BinArg("Template", TemplateOf(i))})
                    .code,
                ERR_OK);
        ASSERT_EQ(Call(device, "ReadFinger", {TextArg("Imagen", "1")}).code, ERR_OK);
    }
    ASSERT_TRUE(Send(a, "ReadFinger", {TextArg("Imagen", "1")}));
    ASSERT_TRUE(velt_test::WaitUntil([&] { return Count(a, "ReadCaptures") >= 2; }, Ms(10000)));
    EXPECT_GT(host.OutstandingAllocations(), 10);
}
