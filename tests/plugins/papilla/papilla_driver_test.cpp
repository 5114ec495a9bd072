// Papilla's captures, matching, rotation and texts, on the stand-in libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "papilla_fixture.h"
#include "uf_calls.h"
#include "velt/errcode.h"

using namespace papilla_test;

namespace {

std::string Reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}

}  // namespace

TEST_F(PapillaTest, OpensScannerAndMatcherAndReportsThem) {
    DLLDriver* device = Start();
    EXPECT_EQ(velt_test::Texts(plugin->Info()).size(), 4u);
    auto info = velt_test::Texts(plugin->Info());
    using Texts = std::vector<std::pair<std::string, std::string>>;
    const Texts expectedInfo = {{"Type", "Papilla"}, {"Tech", "FINGER"}, {"Maker", "SUPREMA"}};
    // The first entry is left out of the comparison; only the count of four above covers it.
    EXPECT_EQ(Texts(info.begin() + 1, info.end()), expectedInfo);
    EXPECT_EQ(
        velt_test::Texts(velt_test::Status(device)),
        (std::vector<std::pair<std::string, std::string>>{
            {"deviceSN", "UF20A7X93K"}, {"Value", "Ready"}, {"Image", "0"}, {"Template", "0"}}));
    EXPECT_STREQ(device->getDeviceSN(), "UF20A7X93K");

    // The start's log lines, the matcher handle printed whole (it does not fit 32 bits).
    const std::string handle = Sim("state").substr(Sim("state").find("last=") + 5);
    // The handle is the text after "last=" up to the next space.
    const std::string matcher = handle.substr(0, handle.find(' '));
    // Guards the test itself: with a handle that fits 32 bits, a log line that cut it short would
    // still compare equal.
    EXPECT_GT(std::stoull(matcher), 0xFFFFFFFFull);
    std::vector<std::string> expected = {
        "[PP+]inicio() : m_hMatcher = NULL. invoking UFS_Init()",
        "[PP+]inicio() : invoking GetCurrentScannerHandle()",
        "[PP+]inicio() : invoking ReadSerial()",
        "[PP+]inicio() : invoking UFM_Create()",
        "[PP+]inicio() : OK. Created m_hMatcher = " + matcher,
    };
    // Compares the whole log, so an extra line or another order of the start's steps fails here
    // too.
    EXPECT_EQ(host.LogLines(), expected);
    // The library must have received the same handle that was logged, with none of its upper bits
    // lost.
    EXPECT_EQ(Sim("log UFM_Ord15"), "OK " + matcher + " 2001");
}

// The extraction's failure codes as events; the attempt is used.
TEST_F(PapillaTest, ExtractionCodesBecomeEvents) {
    // The codes -351 to -359 each name a direction. The last three rows, one just past that range,
    // one far from it and one positive, show that a code without a name of its own falls back to
    // the plain "CORETO".
    const std::vector<std::pair<int, std::string>> rows = {
        {-1412, "NOTMATCHOK"},
        {-401, "MATCHTIMEOUT"},
        {-351, "CORETOCENTER"},
        {-352, "CORETOLEFT"},
        {-353, "CORETOLEFTTOP"},
        {-354, "CORETOTOP"},
        {-355, "CORETORIGHTTOP"},
        {-356, "CORETORIGHT"},
        {-357, "CORETORIGHTBOTTOM"},
        {-358, "CORETOBOTTOM"},
        {-359, "CORETOLEFTBOTTOM"},
        {-301, "NOTGOODIMAGE"},
        {-360, "CORETO"},
        {-1, "CORETO"},
        {7, "CORETO"},
    };
    // With one attempt a read gives exactly one failure event before "OPSTOP".
    DLLDriver* device = Start({{"Reintentos", 1}});
    Sim("finger 4");
    for (const auto& row : rows) {
        // The former read must be over before the events are cleared, or a late event of it could
        // land in this row's list.
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        host.ClearEvents();
        Sim("extract " + std::to_string(row.first));
        Response r = Call(device, "ReadFinger");
        EXPECT_EQ(r.code, ERR_OPERATION_FAILURE) << row.first;
        EXPECT_EQ(Events(device), (std::vector<std::string>{"FINGERON", row.second, "OPSTOP"}))
            << row.first;
    }
}

// Core detection (parameter 301) is on while the attempt, counting itself, is below the
// "CoreDetect" tries.
TEST_F(PapillaTest, CoreDetectionPerAttempt) {
    struct Row {
        int coreDetect;
        std::vector<int> flags;
    };
    // With 1 there are three captures, the first two with detection on. With 0 there are three,
    // all with it off. With 2 there are six, and still only the first two have it on.
    for (const Row& row : {Row{1, {1, 1, 0}}, Row{0, {0, 0, 0}}, Row{2, {1, 1, 0, 0, 0, 0}}}) {
        DLLDriver* device = Start({{"Reintentos", 3}, {"CoreDetect", row.coreDetect}});
        // Drops what the start and the former row logged, so the values and the count below belong
        // to this read alone.
        Sim("clearlog");
        // The read has to fail for the flags to be complete: a success would end the attempts
        // early.
        EXPECT_EQ(Call(device, "ReadFinger").code, ERR_OPERATION_FAILURE);
        EXPECT_EQ(ParameterValues(UF_PARAM_CORE_DETECTION), row.flags) << row.coreDetect;
        // One UFS_Ord16 call is expected for each flag, which ties the list of flags to the number
        // of captures.
        EXPECT_EQ(SimNumber("count UFS_Ord16"), static_cast<long>(row.flags.size()));
        // Every capture's settings: template size 384 and type 2001 on the scanner.
        EXPECT_EQ(ParameterValues(UF_PARAM_TEMPLATE_SIZE),
                  std::vector<int>(row.flags.size(), UF_TEMPLATE_SIZE));
        ASSERT_TRUE(WaitStatus(device, "Ready"));
    }
}

TEST_F(PapillaTest, ReadFingerGivesTheStandInsTemplateAndExactImage) {
    DLLDriver* device = Start();
    Sim("imagesize 200 150");
    Sim("finger 6");
    Response r = Call(device, "ReadFinger", {TextArg("Imagen", "1")});
    ASSERT_EQ(r.code, ERR_OK);
    EXPECT_EQ(Names(r),
              (std::vector<std::string>{"Template", "Width", "Height", "Image", "deviceSN"}));
    EXPECT_EQ(Value(r, "Template"), FingerTemplate(6));
    EXPECT_EQ(Value(r, "Width"), "200");
    EXPECT_EQ(Value(r, "Height"), "150");
    // One byte for each pixel: 200 x 150 gives 30000 bytes.
    EXPECT_EQ(Value(r, "Image").size(), 200u * 150u);
    EXPECT_EQ("OK " + Fnv64Text(Value(r, "Image")) + " 200 150", Sim("image 6"));
    EXPECT_EQ(Events(device), (std::vector<std::string>{"FINGERON", "ENROLL"}));

    // The capture's template is the one held: VerifyFinger without "Template" uses it.
    Response v = Call(device, "VerifyFinger");
    EXPECT_EQ(v.code, ERR_OK);
    EXPECT_EQ(Names(v), (std::vector<std::string>{"deviceSN"}));
    // A verification has no stored Id to report, so the event's value is empty; an identification
    // puts the Id there.
    EXPECT_EQ(EventValues(device, "MATCHOK"), (std::vector<std::string>{""}));
    // EnrQ goes with the finger on the scanner: 56 here for finger 6, and 52 in
    // ScoreAtTheThreshold for finger 2, although the template there is finger 5's.
    EXPECT_TRUE(host.HasLogContaining("TS: 384, UFM_IdentifyNext: 0, Ok: 1 EnrQ: 56"));
    Sim("finger 7");
    // The held template is still finger 6's, so another finger must fail against it.
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OPERATION_FAILURE);
}

TEST_F(PapillaTest, IdentifyAgainstTheStore) {
    // Two attempts give two "NOTMATCHOK" events below, but the finger is announced only once.
    DLLDriver* device = Start({{"Reintentos", 2}});
    Sim("finger 3");
    // An empty store never matches: 1006, or 1012 with the image when it was asked for.
    Response empty = Call(device, "IdentifyFinger");
    EXPECT_EQ(empty.code, ERR_OPERATION_FAILURE);
    EXPECT_EQ(Events(device),
              (std::vector<std::string>{"FINGERON", "NOTMATCHOK", "NOTMATCHOK", "OPSTOP"}));
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    Response withImage = Call(device, "IdentifyFinger", {TextArg("Imagen", "1")});
    EXPECT_EQ(withImage.code, ERR_IDENTIFICATION_FAILURE);
    // The failed answer carries the image alone, with no "Id", "Finger" or "deviceSN".
    EXPECT_EQ(Names(withImage), (std::vector<std::string>{"Width", "Height", "Image"}));

    // A match on the third entry answers its Id and Finger.
    for (int finger = 1; finger <= 3; ++finger)
        ASSERT_EQ(Call(device, "SendFinger",
                       {TextArg("Id", std::to_string(100 + finger)),
                        TextArg("Finger", std::to_string(finger)),
                        BinArg("Template", FingerTemplate(finger))})
                      .code,
                  ERR_OK);
    // Removes the events of the failed tries on the empty store, so that only this identification
    // is looked at.
    host.ClearEvents();
    Response found = Call(device, "IdentifyFinger");
    EXPECT_EQ(found.code, ERR_OK);
    EXPECT_EQ(Names(found), (std::vector<std::string>{"Id", "Finger", "deviceSN"}));
    // Id and finger number differ by 100 in the stored entries, so mixing up the two fields would
    // show: the third entry is 103 and 3.
    EXPECT_EQ(Value(found, "Id"), "103");
    EXPECT_EQ(Value(found, "Finger"), "3");
    EXPECT_EQ(EventValues(device, "MATCHOK"), (std::vector<std::string>{"103"}));
    // Counted over the whole test: there were three identifications and three stored entries, yet
    // one call, so it is made neither for each request nor for each entry.
    EXPECT_EQ(SimNumber("count UFM_Ord8"), 1);
}

// The matcher's score against its threshold: just below does not match, at it does.
TEST_F(PapillaTest, ScoreAtTheThreshold) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    // The finger on the scanner is 2 and the template is finger 5's, so a match can come only from
    // the score set below.
    Sim("finger 2");
    Sim("threshold 60");
    const Arg templ = BinArg("Template", FingerTemplate(5));
    // With the threshold at 60, 59 fails and 60 matches. The 0 comes after two matches to show
    // that an earlier success does not carry over.
    for (const auto& row : std::vector<std::pair<int, int>>{{59, ERR_OPERATION_FAILURE},
                                                            {60, ERR_OK},
                                                            {100, ERR_OK},
                                                            {0, ERR_OPERATION_FAILURE}}) {
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        Sim("scores " + std::to_string(row.first));
        EXPECT_EQ(Call(device, "VerifyFinger", {templ}).code, row.second) << row.first;
    }
    // A failing status never matches, whatever the score.
    ASSERT_TRUE(WaitStatus(device, "Ready"));
    // The score of 100 would pass the threshold of 60, so only the status -7 can cause the
    // failure.
    Sim("identifystatus -7");
    Sim("scores 100");
    EXPECT_EQ(Call(device, "VerifyFinger", {templ}).code, ERR_OPERATION_FAILURE);
    EXPECT_TRUE(host.HasLogContaining("TS: 384, UFM_IdentifyNext: -7, Ok: 0 EnrQ: 52"));
}

// "RotateTemplate" rotates the templates that come after it in the request, and the
// template of a read answer.
TEST_F(PapillaTest, RotateTemplateFollowsTheParameterOrder) {
    DLLDriver* device = Start({{"Reintentos", 1}});
    Sim("finger 1");
    const std::string t1 = FingerTemplate(1);
    struct Row {
        std::vector<Arg> args;
        int code;
    };
    // In the first row the template comes before the switch and stays as it is, so it matches. In
    // the second it is rotated and no longer fits the finger. In the third the reversed template
    // is rotated back into t1 and matches. In the fourth the 0 leaves it reversed, so it fails.
    const std::vector<Row> rows = {
        {{BinArg("Template", t1), TextArg("RotateTemplate", "1")}, ERR_OK},
        {{TextArg("RotateTemplate", "1"), BinArg("Template", t1)}, ERR_OPERATION_FAILURE},
        {{TextArg("RotateTemplate", "1"), BinArg("Template", Reversed(t1))}, ERR_OK},
        {{TextArg("RotateTemplate", "0"), BinArg("Template", Reversed(t1))}, ERR_OPERATION_FAILURE},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(WaitStatus(device, "Ready"));
        EXPECT_EQ(Call(device, "VerifyFinger", row.args).code, row.code);
    }
    // The first three rows carry a 1. These counts have to be taken before the ReadFinger below,
    // which sends the parameter once more.
    EXPECT_EQ(host.LogCount("[PP+]: ParseParams. RotateTemplate = 1"), 3);
    EXPECT_EQ(host.LogCount("[PP+]: ParseParams. RotateTemplate = 0"), 1);
    // Two rotations for three switches: in the first row no template follows the switch.
    EXPECT_EQ(host.LogCount("[PP+]: from ParseParams : process::RotateTemplate OK! m_hMatcher = "),
              2);
    // Each of the four rows copies its template, rotated or not.
    EXPECT_EQ(host.LogCount("[PP+]: ParseParams(). Copying param template to  m_EnrollTemplate. "
                            "size = 384"),
              4);

    ASSERT_TRUE(WaitStatus(device, "Ready"));
    Response read = Call(device, "ReadFinger", {TextArg("RotateTemplate", "1")});
    EXPECT_EQ(read.code, ERR_OK);
    // Finger 1's template leaves in the answer rotated, although the request itself brought no
    // template.
    EXPECT_EQ(Value(read, "Template"), Reversed(t1));
    EXPECT_TRUE(
        host.HasLogContaining("[PP+]: from ST_READING_FINGER: doRotateTemplate(): "
                              "EnrollTemplateSize = 384  m_hMatcher = "));
    // What the read holds stays unrotated.
    EXPECT_EQ(Call(device, "VerifyFinger").code, ERR_OK);
}

// The serial number keeps its letters and digits up to the first other character, at most
// 255 of them; it is read again every few idle passes.
TEST_F(PapillaTest, SerialNumberCuts) {
    DLLDriver* device = Start();
    // One letter more than the 255 that are kept, so the last one must be cut.
    const std::string letters(256, 'Q');
    // A cut drops all that follows it, letters too: "9z Z" gives "9z". With the other character
    // first, nothing is left.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"AB12-XY", "AB12"}, {letters, letters.substr(0, 255)}, {"9z Z", "9z"},
        {"-lead", ""},       {"Serial42", "Serial42"},
    };
    for (const auto& row : rows) {
        Sim("serial " + row.first);
        // The new serial appears only after a later idle pass has read it, so the test polls. The
        // copy into a string compares the text and not the pointers.
        EXPECT_TRUE(velt_test::WaitUntil(
            [&] { return std::string(device->getDeviceSN()) == row.second; }, Ms(10000)))
            << row.first;
        EXPECT_EQ(velt_test::StatusValue(device, "deviceSN"), row.second);
    }
    // Answers carry the serial read when they are made.
    Sim("finger 1");
    Sim("serial NEW1");
    // There is no wait after the change, so an answer built from a serial read earlier would still
    // carry "Serial42".
    EXPECT_EQ(Value(Call(device, "ReadFinger"), "deviceSN"), "NEW1");
}
