// The controller frames: byte-exact vectors, the receiver's checks in their order, and the
// cutting of big data into frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kovr_frame.h"

using namespace kovr;
using Bytes = std::vector<uint8_t>;

namespace {

// The buffer has exactly the frame's size, so the vectors below compare every byte, checksum
// included.
Bytes Command(uint16_t id, uint16_t command, uint16_t param1, uint32_t param2) {
    Bytes b(kCommandFrameSize);
    BuildCommandFrame(b.data(), id, command, param1, param2);
    return b;
}

Bytes Ack(uint16_t id, uint16_t status) {
    Bytes b(kAckFrameSize);
    BuildAckFrame(b.data(), id, status);
    return b;
}

Bytes Result(uint16_t id, int16_t result, uint32_t value, uint16_t word = 0) {
    Bytes b(kResultFrameSize);
    BuildResultFrame(b.data(), id, result, value, word);
    return b;
}

// Also checks the size the builder reports: payload plus overhead, which is 6 bytes for an empty
// payload (start, id and sum, two bytes each).
Bytes Data(uint16_t id, const Bytes& payload) {
    Bytes b(payload.size() + kDataFrameOverhead);
    EXPECT_EQ(BuildDataFrame(b.data(), id, payload.data(), payload.size()), b.size());
    return b;
}

}  // namespace

TEST(KovrFrame, BuildsTheControllersBytes) {
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    };
    // The longest payload, at the highest byte value, takes the sum past 16 bits: 1020 * 255 +
    // 0x5A + 0xA5 + 1 = 260356, which leaves 0xF904 and is stored as 04 F9.
    Bytes ff(1020, 0xFF);
    Bytes ffFrame = Data(1, ff);
    // Numbers are stored low byte first, so key 1234 (0x04D2) appears as D2 04. The last two bytes
    // are the 16-bit sum of those before them, start bytes included: the start command gives 0x55
    // + 0xAA + 0x01 + 0x79 + 0x19 + 0x51 = 0x1E3, stored as E3 01.
    const Case cases[] = {
        {"start command",
         Command(1, kCmdStartCom, 0, 0),
         {0x55, 0xAA, 0x01, 0x00, 0x79, 0x19, 0x51, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE3,
          0x01}},
        {"open session, key 1234",
         Command(1, kCmdOpenSession, 0, 1234),
         {0x55, 0xAA, 0x01, 0x00, 0x79, 0x19, 0x52, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xBA,
          0x02}},
        {"param2 before param1",
         Command(0x0102, 0x1013, 0xBEEF, 0x11223344),
         {0x55, 0xAA, 0x02, 0x01, 0x79, 0x19, 0x13, 0x10, 0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE, 0x0E,
          0x04}},
        {"accepting ack", Ack(1, 1), {0xA5, 0x5A, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01}},
        {"refusing ack", Ack(1, 2), {0xA5, 0x5A, 0x01, 0x00, 0x02, 0x00, 0x02, 0x01}},
        {"result -1",
         Result(1, -1, 0),
         {0xAA, 0x55, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFE, 0x02}},
        {"result with value",
         Result(1, 0, 0x12345678),
         {0xAA, 0x55, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x14, 0x02}},
        {"empty data frame", Data(1, {}), {0x5A, 0xA5, 0x01, 0x00, 0x00, 0x01}},
        {"1020 bytes of 0xFF: the sum wraps",
         Bytes(ffFrame.end() - 2, ffFrame.end()),
         {0x04, 0xF9}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
    // A full payload of 1020 bytes plus the overhead is the largest data frame.
    EXPECT_EQ(ffFrame.size(), kMaxDataFrameSize);
}

// Each rejection is the first failing check: a frame spoiled in several ways reports the
// earliest one.
TEST(KovrFrame, RejectsInTheOrderOfTheChecks) {
    struct Case {
        const char* name;
        Bytes frame;
        FrameCheck expected;
    };
    // Takes its frame by value, so the good frame stays intact for the next case. Each change is a
    // position and its new byte.
    auto spoil = [](Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        for (auto [at, v] : changes) b[at] = v;
        return b;
    };
    auto cut = [](Bytes b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
    Bytes cmd = Command(1, 0x1001, 0, 0);
    Bytes ack = Ack(1, 1);
    Bytes res = Result(1, 0, 7);
    Bytes data = Data(1, Bytes(10, 0x33));

    // The field output may be null when just the verdict is wanted. These lambdas capture nothing,
    // which lets them convert to the plain function pointer in Kind.
    auto checkCmd = [](const Bytes& b) {
        return CheckCommandFrame(b.data(), b.size(), 1, nullptr);
    };
    auto checkAck = [](const Bytes& b) { return CheckAckFrame(b.data(), b.size(), 1, nullptr); };
    auto checkRes = [](const Bytes& b) { return CheckResultFrame(b.data(), b.size(), 1, nullptr); };
    // A data frame carries no length of its own, so the caller passes the payload size it expects,
    // here 10, and any other total is a wrong length.
    auto checkData = [](const Bytes& b) { return CheckDataFrame(b.data(), b.size(), 10, 1); };

    struct Kind {
        const char* name;
        Bytes good;
        FrameCheck (*check)(const Bytes&);
    };
    const Kind kinds[] = {{"command", cmd, checkCmd},
                          {"ack", ack, checkAck},
                          {"result", res, checkRes},
                          {"data", data, checkData}};
    for (const auto& k : kinds) {
        Bytes longer = k.good;
        longer.push_back(0);
        // Position of the sum's low byte; the high byte follows it.
        size_t sum = k.good.size() - 2;
        // Swapped start bytes leave the sum unchanged, so the start check alone can catch them. A
        // changed id also makes the sum wrong, so WrongMachineId there proves that the id is
        // checked first. Byte 5 lies past the id and before the sum in all four kinds, which makes
        // it a fair covered byte for each.
        const Case cases[] = {
            {"intact", k.good, FrameCheck::Ok},
            {"one byte short", cut(k.good, k.good.size() - 1), FrameCheck::WrongLength},
            {"one byte long", longer, FrameCheck::WrongLength},
            {"nothing", {}, FrameCheck::WrongLength},
            {"first start byte", spoil(k.good, {{0, 0x00}}), FrameCheck::WrongStart},
            {"start bytes swapped", spoil(k.good, {{0, k.good[1]}, {1, k.good[0]}}),
             FrameCheck::WrongStart},
            {"start, id and sum", spoil(k.good, {{1, 0x00}, {2, 7}, {sum, 0}}),
             FrameCheck::WrongStart},
            {"another machine id", spoil(k.good, {{2, 7}}), FrameCheck::WrongMachineId},
            {"id high byte", spoil(k.good, {{3, 1}}), FrameCheck::WrongMachineId},
            {"id and sum", spoil(k.good, {{2, 7}, {sum, 0}}), FrameCheck::WrongMachineId},
            {"sum low byte", spoil(k.good, {{sum, static_cast<uint8_t>(k.good[sum] + 1)}}),
             FrameCheck::WrongChecksum},
            {"sum high byte", spoil(k.good, {{sum + 1, static_cast<uint8_t>(k.good[sum + 1] ^ 1)}}),
             FrameCheck::WrongChecksum},
            {"a covered byte", spoil(k.good, {{5, static_cast<uint8_t>(k.good[5] + 1)}}),
             FrameCheck::WrongChecksum},
        };
        for (const auto& c : cases)
            EXPECT_EQ(k.check(c.frame), c.expected) << k.name << ": " << c.name;
    }
}

TEST(KovrFrame, ReadsTheFieldsOfFramesThatPass) {
    // The fixed word of a received command is not checked; the sum covers it.
    Bytes cmd = Command(3, 0x2001, 0x8001, 0xFFFFFFFE);
    // Bytes 4 and 5 hold the fixed word, low byte first, so 0x12 and 0x34 read back as 0x3412.
    cmd[4] = 0x12;
    cmd[5] = 0x34;
    // The sum has to be made again over the 14 bytes before it, or the changed word would be
    // rejected as WrongChecksum.
    uint16_t sum = ByteSum(cmd.data(), 14);
    cmd[14] = static_cast<uint8_t>(sum);
    cmd[15] = static_cast<uint8_t>(sum >> 8);
    CommandFields f;
    ASSERT_EQ(CheckCommandFrame(cmd.data(), cmd.size(), 3, &f), FrameCheck::Ok);
    EXPECT_EQ(f.fixedWord, 0x3412);
    EXPECT_EQ(f.command, 0x2001);
    EXPECT_EQ(f.param1, 0x8001);
    EXPECT_EQ(f.param2, 0xFFFFFFFEu);

    // The uninterpreted word of a result is only summed.
    Bytes res = Result(3, -32768, 0xCAFEBABE, 0x7777);
    ResultFields r;
    ASSERT_EQ(CheckResultFrame(res.data(), res.size(), 3, &r), FrameCheck::Ok);
    EXPECT_EQ(r.word, 0x7777);
    // The lowest 16-bit value shows that the result is read as signed.
    EXPECT_EQ(r.result, -32768);
    EXPECT_EQ(r.value, 0xCAFEBABEu);

    // Any status is read: the status word is added to the sum as one 16-bit number, unsigned,
    // and compared as 16 bits, so even 0xFFFF (whose sum exceeds 16 bits) passes.
    for (uint16_t status :
         {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
        Bytes ack = Ack(0xFFFF, status);
        // Starts at a value that is not among the statuses, so a match proves the output was
        // written.
        uint16_t got = 0xABCD;
        EXPECT_EQ(CheckAckFrame(ack.data(), ack.size(), 0xFFFF, &got), FrameCheck::Ok) << status;
        EXPECT_EQ(got, status);
    }
    Bytes ack3 = Ack(1, 3);
    EXPECT_EQ(ack3, (Bytes{0xA5, 0x5A, 0x01, 0x00, 0x03, 0x00, 0x03, 0x01}));
    // 0xFF from the start bytes, 1 from the id and 0xFFFF make 0x100FF, cut to 0x00FF and stored
    // as FF 00. Adding the status byte by byte would give 0x2FE instead.
    Bytes ackMax = Ack(1, 0xFFFF);
    EXPECT_EQ(ackMax, (Bytes{0xA5, 0x5A, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x00}));

    // Outputs stay untouched when a frame fails.
    res[2] = 9;
    // The id byte is now 9 while 3 is expected; the 42 put in beforehand must survive the failed
    // check.
    r = ResultFields{};
    r.value = 42;
    EXPECT_EQ(CheckResultFrame(res.data(), res.size(), 3, &r), FrameCheck::WrongMachineId);
    EXPECT_EQ(r.value, 42u);
}

TEST(KovrFrame, CutsBigDataIntoFramesOf1020Bytes) {
    struct Case {
        size_t total;
        std::vector<size_t> chunks;
    };
    // 64 full frames carry 65280 bytes, and the remaining 256 of the 65536 go in one more.
    std::vector<size_t> image(64, 1020);
    image.push_back(256);
    // The edges are no data, which needs no frame, an exact 1020, which gets no empty frame after
    // it, and 1021, which spills one byte into a second.
    const Case cases[] = {{0, {}},
                          {1, {1}},
                          {1020, {1020}},
                          {1021, {1020, 1}},
                          {1404, {1020, 384}},
                          {2500, {1020, 1020, 460}},
                          {65536, image}};
    for (const auto& c : cases) {
        std::vector<size_t> got;
        for (size_t i = 0; i < DataFrameCount(c.total); ++i)
            got.push_back(DataFrameChunk(c.total, i));
        EXPECT_EQ(got, c.chunks) << c.total;
        // An index just past the last frame gives 0 rather than a size.
        EXPECT_EQ(DataFrameChunk(c.total, c.chunks.size()), 0u) << c.total;
    }
}
