// The library's dynamic symbol table holds exactly its seventeen exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

TEST(KovrcommExports, ExactlyTheSeventeenNames) {
    // Symbols the library merely imports are left out by --defined-only, so libc names do not
    // appear.
    const std::string command = std::string("nm -D --defined-only ") + KOVRCOMM_PATH;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        char type = 0;
        char name[256] = {};
        // "<address> <type> <name>"
        if (sscanf(line, "%*s %c %255s", &type, name) == 2) names.insert(name);
    }
    // A failed nm ends the test here, before its incomplete output is compared.
    ASSERT_EQ(pclose(p), 0);
    const std::set<std::string> expected = {
        "GetLastErrorX",   "StartComPollingX", "StartComX",     "StartUdpX",
        "SetMachineIDX",   "SendCommandX",     "RecExeResultX", "SendDataPollingX",
        "RecDataPollingX", "SendDataX",        "RecDataX",      "SendBigDataX",
        "RecBigDataX",     "ComWakeUpX",       "EndX",          "ReceiveAvailableX",
        "ReceiveCommandX"};
    // Comparing whole sets catches an extra export as well as a missing one; the order in nm's
    // output does not matter.
    EXPECT_EQ(names, expected);
}
