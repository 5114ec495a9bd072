// The host operations plug-ins call back through: settings, COM look-up, memory, log.
#include "host/host_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host_env.h"
#include "platform/device_tree.h"
#include "platform/registry.h"

namespace {

using host_test::DeviceKey;

// GoogleTest builds a new fixture for each test, so host exists before SetUp empties the registry
// and no setting stored by one test reaches the next.
class HostCallbacksTest : public ::testing::Test {
  protected:
    void SetUp() override { host_test::ResetRegistryAndLog(); }
    HostCallbacks host;
};

TEST_F(HostCallbacksTest, SectionPaths) {
    EXPECT_EQ("SOFTWARE\\VELT\\VELTDriver", HostCallbacks::SectionPath(nullptr));
    EXPECT_EQ("SOFTWARE\\VELT\\VELTDriver\\Reader1", HostCallbacks::SectionPath("Reader1"));
    // Constructing the fixture's host is all it takes for Instance() to return it; the test makes
    // no separate call to register it.
    EXPECT_EQ(&host, HostCallbacks::Instance());
}

TEST_F(HostCallbacksTest, GetStringCopiesWhatFitsTheBuffer) {
    ASSERT_TRUE(reg::SetString(DeviceKey("Dev"), "Port", "COM3"));
    ASSERT_TRUE(reg::SetString(DeviceKey("Dev"), "Empty", ""));
    // The size goes in as the buffer's capacity, terminator included, and comes back as the length
    // of the text without it. "COM3" needs 5 bytes: a size of 5 returns 4, a size of 4 cuts the
    // text to "COM" and returns 3, and a size of 1 leaves room for the terminator alone. On
    // failure neither the buffer nor the size is changed.
    struct {
        const char* key;
        int size;
        bool ok;
        const char* text;  // expected buffer text (untouched "#########" on failure)
        int sizeAfter;
    } cases[] = {
        {"Port", 10, true, "COM3", 4},
        {"Port", 5, true, "COM3", 4},
        {"Port", 4, true, "COM", 3},
        {"Port", 1, true, "", 0},
        {"Port", 0, false, "#########", 0},
        {"Port", -3, false, "#########", -3},
        {"Missing", 10, false, "#########", 10},
        {"Empty", 10, true, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " size " + std::to_string(c.size));
        char buffer[10];
        // Nine marks and a terminator keep the buffer a valid string even when getString writes
        // nothing, so EXPECT_STREQ can show that it was left alone.
        memset(buffer, '#', sizeof buffer - 1);
        buffer[9] = '\0';
        int size = c.size;
        EXPECT_EQ(c.ok, host.getString("Dev", c.key, buffer, &size));
        EXPECT_STREQ(c.text, buffer);
        EXPECT_EQ(c.sizeAfter, size);
    }
}

TEST_F(HostCallbacksTest, GetIntReadsDwordsAndShortTexts) {
    ASSERT_TRUE(reg::SetString(DeviceKey("Dev"), "Short", "100"));
    ASSERT_TRUE(reg::SetString(DeviceKey("Dev"), "Long", "8100"));
    ASSERT_TRUE(reg::SetDword(DeviceKey("Dev"), "Dword", 8100));
    // The text "100" is converted, but "8100", one character longer, is refused, while the same
    // number stored as a dword is read. A refused or missing value must leave the caller's
    // variable as it was, hence the starting value of -7.
    struct {
        const char* key;
        bool ok;
        int value;
    } cases[] = {
        {"Short", true, 100}, {"Long", false, -7}, {"Dword", true, 8100}, {"Missing", false, -7}};
    for (auto& c : cases) {
        int value = -7;
        EXPECT_EQ(c.ok, host.getInt("Dev", c.key, &value)) << c.key;
        EXPECT_EQ(c.value, value) << c.key;
    }
}

TEST_F(HostCallbacksTest, SectionNoneIsTheProductRoot) {
    ASSERT_TRUE(reg::SetDword("SOFTWARE\\VELT\\VELTDriver", "NEXT_ID", 123));
    int value = 0;
    EXPECT_TRUE(host.getInt(nullptr, "NEXT_ID", &value));
    EXPECT_EQ(123, value);
    EXPECT_TRUE(host.setInt(nullptr, "NEXT_ID", 124));
    uint32_t stored = 0;
    EXPECT_TRUE(reg::GetDword("SOFTWARE\\VELT\\VELTDriver", "NEXT_ID", &stored));
    EXPECT_EQ(124u, stored);
}

TEST_F(HostCallbacksTest, WritesAndDeletes) {
    EXPECT_TRUE(host.setString("Dev", "Name", "abc"));
    std::string text;
    EXPECT_TRUE(reg::GetString(DeviceKey("Dev"), "Name", &text));
    EXPECT_EQ("abc", text);
    EXPECT_TRUE(host.setString("Dev", "Name", nullptr));  // none deletes the value
    EXPECT_FALSE(reg::GetString(DeviceKey("Dev"), "Name", &text));

    bool flag = false;
    EXPECT_TRUE(host.setBool("Dev", "Flag", true));
    EXPECT_TRUE(host.getBool("Dev", "Flag", &flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(host.setBool("Dev", "Flag", false));
    EXPECT_TRUE(host.getBool("Dev", "Flag", &flag));
    EXPECT_FALSE(flag);
    // Starting from 9 shows that the 0 was really read: storing false writes a dword of 0 and does
    // not delete the value.
    uint32_t dword = 9;
    EXPECT_TRUE(reg::GetDword(DeviceKey("Dev"), "Flag", &dword));
    EXPECT_EQ(0u, dword);
}

TEST_F(HostCallbacksTest, ReadingAnAbsentSectionCreatesItsKey) {
    int value = 5;
    EXPECT_FALSE(reg::KeyExists(DeviceKey("Fresh")));
    // A read has a side effect here: the look-up fails and value stays 5, yet the section's key
    // exists afterwards.
    EXPECT_FALSE(host.getInt("Fresh", "Anything", &value));
    EXPECT_EQ(5, value);
    EXPECT_TRUE(reg::KeyExists(DeviceKey("Fresh")));
}

TEST_F(HostCallbacksTest, DeviceFinderSectionLooksUpComPorts) {
    std::string emptyTree = host_test::TempDir() + "/sysfs-empty";
    std::filesystem::create_directories(emptyTree);
    // With an empty device tree no port can be found, so the result does not depend on the
    // hardware of the machine running the test.
    SetSysfsRoot(emptyTree);
    // A stored value under a key of that name is not what is read.
    ASSERT_TRUE(reg::SetDword(DeviceKey("DEVICEFINDER"), "USB Serial", 4));
    int value = 9;
    EXPECT_FALSE(host.getInt("DEVICEFINDER", "USB Serial", &value));
    // Unlike a missing setting, a failed port look-up overwrites the caller's variable, here 9,
    // with -1.
    EXPECT_EQ(-1, value);
    // The section name is compared with its case: another spelling reads the setting.
    EXPECT_TRUE(host.getInt("DeviceFinder", "USB Serial", &value));
    // The 4 was stored under "DEVICEFINDER", so the registry finds the key whatever its case,
    // although the special section name must match exactly.
    EXPECT_EQ(4, value);
    SetSysfsRoot("");
}

TEST_F(HostCallbacksTest, MemoryComesFromTheServersHeap) {
    char* p = static_cast<char*>(host.allocMem(16));
    ASSERT_NE(nullptr, p);
    memset(p, 'x', 16);
    host.freeMem(p);
    // A negative size gives null and no block, so there is nothing to hand to freeMem.
    EXPECT_EQ(nullptr, host.allocMem(-1));
}

TEST_F(HostCallbacksTest, WriteLogKeepsTheTextUnchanged) {
    // The text holds conversion specifiers but no arguments come with it, so it must be logged as
    // plain data. Used as a format string, it would read arguments that were never passed. The
    // expected tag is "VELTDr", the first six characters of the "VELTDrv" set for the tests.
    host.writeLog("value %d and %s stay");
    std::string log = host_test::ReadLog();
    EXPECT_NE(std::string::npos, log.find("[VELTDr]>value %d and %s stay\r\n")) << log;
}

}  // namespace
