/*
 * Feeds made-up argument lists to MyCommandLineInfo and compares the two flags, the count and the
 * stored arguments with what is expected. Parse builds the argv, program name first, and copies
 * the result into a Parsed; the tests look only at that copy. The cases cover how a flag may be
 * spelled and placed, and what happens beyond the ten arguments that are kept.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    bool debug;
    bool install;
    int count;
    std::vector<std::string> stored;  // slots 1 .. count-1
};

// The argv entries point into the strings of args, which is taken by value so that they stay alive
// and writable until the results are copied out. Slot 0 is expected to be null: the program name
// is counted but not stored.
Parsed Parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    static char program[] = "veltdriver";
    argv.push_back(program);
    for (std::string& a : args) argv.push_back(&a[0]);
    MyCommandLineInfo info;
    info.ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    Parsed p{info.debug, info.install, info.count, {}};
    EXPECT_EQ(info.arguments[0], nullptr);
    for (int i = 1; i < info.count; ++i) p.stored.emplace_back(info.arguments[i]);
    return p;
}

struct Case {
    std::vector<std::string> args;
    bool debug;
    bool install;
    std::vector<std::string> stored;
};

TEST(CommandLine, FlagsAndStoredArguments) {
    // An "-i" with nothing after it does not ask for an install, and a flag is stored like other
    // arguments.
    const Case cases[] = {
        {{}, false, false, {}},
        {{"-d"}, true, false, {"-d"}},
        {{"-D"}, true, false, {"-D"}},
        {{"/debug"}, true, false, {"/debug"}},
        {{"-DeBuG"}, true, false, {"-DeBuG"}},
        {{"-v", "-debug"}, true, false, {"-v", "-debug"}},
        {{"-dd"}, false, false, {"-dd"}},
        {{"d"}, false, false, {"d"}},
        {{"-i", "/srv/velt"}, false, true, {"-i", "/srv/velt"}},
        {{"-I", "/srv/velt"}, false, true, {"-I", "/srv/velt"}},
        {{"/i", "/srv/velt"}, false, true, {"/i", "/srv/velt"}},
        {{"-i"}, false, false, {"-i"}},
        {{"/srv/velt", "-i"}, false, false, {"/srv/velt", "-i"}},
        {{"-log"}, false, false, {"-log"}},
        {{"plain", "-x"}, false, false, {"plain", "-x"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.debug, c.debug);
        EXPECT_EQ(p.install, c.install);
        EXPECT_EQ(p.count, static_cast<int>(c.stored.size()) + 1);
        EXPECT_EQ(p.stored, c.stored);
    }
}

// Twelve arguments go in; a1 to a10 fill slots 1 to 10, so the count with slot 0 is 11.
TEST(CommandLine, KeepsTenArgumentsAndDropsTheEleventh) {
    std::vector<std::string> args;
    for (int i = 1; i <= 12; ++i) args.push_back("a" + std::to_string(i));
    Parsed p = Parse(args);
    EXPECT_EQ(p.count, 11);
    ASSERT_EQ(p.stored.size(), 10u);
    EXPECT_EQ(p.stored.front(), "a1");
    EXPECT_EQ(p.stored.back(), "a10");
}

// The "-d" is the eleventh argument: it finds no slot, yet sets the flag.
TEST(CommandLine, FlagsBeyondTheTenthStillCount) {
    std::vector<std::string> args(10, "x");
    args.push_back("-d");
    Parsed p = Parse(args);
    EXPECT_TRUE(p.debug);
    EXPECT_EQ(p.count, 11);
    EXPECT_EQ(p.stored.back(), "x");
}

}  // namespace
