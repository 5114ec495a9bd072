// The card reader simulator's core: commands cut from any bytes, the line it answers on,
// its answers and its faults.
#include "card_reader_model.h"

#include <gtest/gtest.h>

namespace ascii_reader {
namespace {

const LineSettings kLine{9600, true};

std::string All(const std::vector<Chunk>& chunks) {
    std::string s;
    for (const Chunk& c : chunks) s += c.bytes;
    return s;
}

TEST(CardReaderModel, CommandsAreCutFromAnyBytes) {
    CardReaderModel m;
    m.SetCard(0x12345678);
    // Noise, a write cut in two, a broken write, a read.
    EXPECT_TRUE(m.Input("xyBQBD00123", kLine).empty());
    // The two inputs join into BD, ten digits and BS; the half command was kept between calls.
    EXPECT_EQ(All(m.Input("45678BS", kLine)), "Y\r\n");
    EXPECT_EQ(m.Card(), 0x12345678u);
    // This write has its ten digits, but a and b are lower case, so it is skipped and the BR
    // behind it still answers with the old card. The expected text is split because the \x escape
    // would otherwise take the digits after it.
    EXPECT_EQ(All(m.Input("BD12345678abBSBR", kLine)),
              "\x02"
              "0012345678\r\n");
    // Skipped bytes add up over the calls: xyBQ comes from the first input, the rest from the
    // third.
    EXPECT_EQ(m.Skipped(), "xyBQBD12345678abBS");
    auto commands = m.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].kind, CommandKind::Write);
    EXPECT_EQ(commands[0].bytes, "BD0012345678BS");
    EXPECT_EQ(commands[1].kind, CommandKind::Read);
    EXPECT_EQ(m.AllReceived(), "xyBQBD0012345678BSBD12345678abBSBR");
}

TEST(CardReaderModel, AnswersOnlyAt9600And8N1) {
    CardReaderModel m;
    EXPECT_TRUE(m.Input("BR", {19200, true}).empty());
    EXPECT_TRUE(m.Input("BR", {9600, false}).empty());
    EXPECT_TRUE(m.Input("BD0000000001BS", {0, false}).empty());
    EXPECT_EQ(m.Card(), 0u);
    // 13 bytes: the start character, ten digits, CR and LF.
    EXPECT_EQ(All(m.Input("BR", kLine)).size(), 13u);
    auto commands = m.Commands();
    ASSERT_EQ(commands.size(), 4u);
    // Commands on a wrong line are still cut and recorded, but marked unanswered, and the write
    // among them stores nothing.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(commands[i].answered) << i;
    EXPECT_TRUE(commands[3].answered);
}

TEST(CardReaderModel, AnswerFormAndDelays) {
    CardReaderModel m;
    m.SetCard(0xABCDEF0123ull);
    // Sets the start character, the ending and lower-case digits.
    m.SetAnswerForm('*', "#!", true);
    // The first delay is for reads, the second for writes.
    m.SetDelays(70, 300);
    auto read = m.Input("BR", kLine);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].bytes, "*abcdef0123#!");
    EXPECT_EQ(read[0].delayMs, 70);
    auto write = m.Input("BDFFFFFFFFFFBS", kLine);
    ASSERT_EQ(write.size(), 1u);
    EXPECT_EQ(write[0].delayMs, 300);
    // Ten F digits are the largest card a write can carry, 40 bits.
    EXPECT_EQ(m.Card(), 0xFFFFFFFFFFull);
}

TEST(CardReaderModel, Faults) {
    // 13 bytes, so ShortByOne loses just the LF, and Split cuts it into 6 and 7.
    const std::string good = ReadAnswer(7);
    const struct {
        Fault fault;
        std::vector<std::string> read;  // chunks answering "BR"
        std::vector<std::string> write;
        // Whether the write of 9 replaces card 7. ShortByOne and Split spoil only the answer, so
        // the card changes; Silent, NoHex and Refuse leave it alone.
        bool stored;
    } cases[] = {
        {Fault::Silent, {}, {}, false},
        {Fault::ShortByOne, {good.substr(0, 12)}, {"Y\r"}, true},
        {Fault::Split, {good.substr(0, 6), good.substr(6)}, {"Y", "\r\n"}, true},
        {Fault::NoHex, {"\x02??????????\r\n"}, {"?\r\n"}, false},
        {Fault::Refuse, {"N\r\n"}, {"N\r\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FaultName(c.fault));
        // A new model for each fault, so no card or fault carries over from the case before.
        CardReaderModel m;
        m.SetCard(7);
        m.SetFault(c.fault);
        std::vector<std::string> got;
        auto read = m.Input("BR", kLine);
        for (const Chunk& chunk : read) got.push_back(chunk.bytes);
        EXPECT_EQ(got, c.read);
        got.clear();
        auto write = m.Input("BD0000000009BS", kLine);
        for (const Chunk& chunk : write) got.push_back(chunk.bytes);
        EXPECT_EQ(got, c.write);
        if (c.fault == Fault::Split) {
            ASSERT_EQ(read.size(), 2u);
            ASSERT_EQ(write.size(), 2u);
            // The second half waits for the host to take the first, not for a time.
            for (const auto* halves : {&read, &write}) {
                EXPECT_FALSE((*halves)[0].afterTaken);
                EXPECT_TRUE((*halves)[1].afterTaken);
                EXPECT_EQ((*halves)[1].delayMs, 0);
            }
        }
        EXPECT_EQ(m.Card(), c.stored ? 9u : 7u);
    }
}

TEST(CardReaderModel, AFaultForANumberOfCommands) {
    CardReaderModel m;
    // The count of 2 is used up by the two refused writes below; the third gets Y and the fault
    // falls back to None.
    m.SetFault(Fault::Refuse, 2);
    EXPECT_EQ(All(m.Input("BR", {19200, true})), "");  // not answered: not counted
    EXPECT_EQ(All(m.Input("BD0000000001BS", kLine)), "N\r\n");
    EXPECT_EQ(All(m.Input("BD0000000001BS", kLine)), "N\r\n");
    EXPECT_EQ(All(m.Input("BD0000000001BS", kLine)), "Y\r\n");
    EXPECT_EQ(m.CurrentFault(), Fault::None);
    // Refused writes count as well: two N and one Y make 3.
    EXPECT_EQ(m.CountOf(CommandKind::Write), 3);
    Fault f;
    ASSERT_TRUE(FaultByName("split", f));
    EXPECT_EQ(f, Fault::Split);
    // Fault names are matched by case.
    EXPECT_FALSE(FaultByName("Split", f));
}

}  // namespace
}  // namespace ascii_reader
