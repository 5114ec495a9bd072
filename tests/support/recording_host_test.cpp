// The in-memory host follows the server's rules for settings and records what plug-ins send.
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using velt_test::RecordingHost;

// One row: the stored text, the room offered with the terminator, and the text and length expected
// back, the length without the terminator.
struct GetStringCase {
    const char* stored;
    int bufferSize;
    const char* expectText;
    int expectSize;
};

TEST(RecordingHost, GetStringCopiesWholeOrCutsToBufferSize) {
    // "COM3" needs 5 bytes with its terminator: room for 10 or 5 holds it whole, 4 cuts it to
    // "COM", and 1 leaves just the terminator. Empty text must succeed as well, with length 0.
    const GetStringCase cases[] = {
        {"COM3", 10, "COM3", 4}, {"COM3", 5, "COM3", 4}, {"COM3", 4, "COM", 3},
        {"COM3", 1, "", 0},      {"", 8, "", 0},
    };
    for (const auto& c : cases) {
        RecordingHost host;
        host.PutString("Reader", "Puerto", c.stored);
        // Larger than the largest room in the table, so that buffer[c.bufferSize] below is still
        // inside the array.
        char buffer[16];
        // The fill shows whether getString wrote beyond the room it was given: the byte right
        // behind it must still be an x.
        std::memset(buffer, 'x', sizeof buffer);
        int size = c.bufferSize;
        ASSERT_TRUE(host.getString("Reader", "Puerto", buffer, &size)) << c.stored;
        EXPECT_STREQ(c.expectText, buffer) << c.stored << " in " << c.bufferSize;
        EXPECT_EQ(c.expectSize, size) << c.stored << " in " << c.bufferSize;
        EXPECT_EQ('x', buffer[c.bufferSize]) << "wrote past the buffer";
    }
}

TEST(RecordingHost, MissingValuesFailAndLeaveOutputsAlone) {
    RecordingHost host;
    // Makes the section exist, so that the first lookup fails on the key and the one in "Nowhere"
    // on the section.
    host.PutString("Reader", "Other", "1");
    char buffer[8] = "keep";
    int size = 8, number = 42;
    bool flag = true;
    EXPECT_FALSE(host.getString("Reader", "Puerto", buffer, &size));
    EXPECT_FALSE(host.getString("Nowhere", "Puerto", buffer, &size));
    EXPECT_FALSE(host.getInt("Reader", "Puerto", &number));
    // The null section asks the root, which holds nothing in this test.
    EXPECT_FALSE(host.getBool(nullptr, "Puerto", &flag));
    EXPECT_STREQ("keep", buffer);
    EXPECT_EQ(8, size);
    EXPECT_EQ(42, number);
    EXPECT_TRUE(flag);
}

TEST(RecordingHost, NamesIgnoreCaseAndRootIsSectionNone) {
    RecordingHost host;
    host.PutInt("", "NEXT_ID", 100);
    host.PutInt("Reader", "Baudaje", 9600);
    int v = 0;
    // Stored under "" and read with a null section in other letters: both name the root, and case
    // does not matter.
    ASSERT_TRUE(host.getInt(nullptr, "next_id", &v));
    EXPECT_EQ(100, v);
    ASSERT_TRUE(host.getInt("READER", "baudaje", &v));
    EXPECT_EQ(9600, v);
    EXPECT_FALSE(host.getInt("Reader", "NEXT_ID", &v)) << "root values are not in sections";
}

TEST(RecordingHost, WritesAreReadBackAndNoneDeletes) {
    RecordingHost host;
    EXPECT_TRUE(host.setInt("Dev", "ID", 101));
    EXPECT_TRUE(host.setBool("Dev", "Sincro", true));
    EXPECT_TRUE(host.setString("Dev", "Clave", "abc"));
    EXPECT_EQ(101, host.IntValue("Dev", "ID"));
    // setBool stores a number, so the flag reads back as 1.
    EXPECT_EQ(1, host.IntValue("Dev", "Sincro"));
    EXPECT_EQ("abc", host.StringValue("Dev", "Clave"));
    bool b = false;
    ASSERT_TRUE(host.getBool("Dev", "Sincro", &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(host.setString("Dev", "Clave", nullptr));
    EXPECT_FALSE(host.Has("Dev", "Clave"));
    // Every write of a plug-in is counted; the test's own Put* are not.
    host.PutInt("Dev", "Puerto", 3);
    // One setInt, one setBool and two setString calls make 4; the deletion counts as a write.
    EXPECT_EQ(host.SetCalls(), 4);
}

TEST(RecordingHost, TextAndNumberValuesConvert) {
    RecordingHost host;
    host.PutString("Dev", "Puerto", "8100");
    host.PutString("Dev", "Bad", "81x");
    host.PutInt("Dev", "Num", 7);
    int v = -1;
    ASSERT_TRUE(host.getInt("Dev", "Puerto", &v));
    EXPECT_EQ(8100, v);
    v = -1;
    // "81x" must fail as a whole and not give 81; the -1 set before shows that the output was not
    // touched.
    EXPECT_FALSE(host.getInt("Dev", "Bad", &v));
    EXPECT_EQ(-1, v);
    char buffer[8];
    int size = 8;
    ASSERT_TRUE(host.getString("Dev", "Num", buffer, &size));
    EXPECT_STREQ("7", buffer);
}

TEST(RecordingHost, DeviceFinderGivesPortsFoundByName) {
    RecordingHost host;
    host.PutComPort("USB Serial Port", 5);
    int port = 0;
    EXPECT_TRUE(host.getInt(DEVICEFINDER_SECTION, "usb serial port", &port));
    EXPECT_EQ(5, port);
    EXPECT_FALSE(host.getInt(DEVICEFINDER_SECTION, "Missing", &port));
    // Unlike other missing values, an unknown device overwrites the output, here the 5 read
    // before.
    EXPECT_EQ(-1, port);
}

TEST(RecordingHost, MemoryIsCounted) {
    RecordingHost host;
    void* a = host.allocMem(16);
    // A request for zero bytes also gives a real block, which counts and has to be freed.
    void* b = host.allocMem(0);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(2, host.OutstandingAllocations());
    host.freeMem(a);
    host.freeMem(nullptr);
    EXPECT_EQ(1, host.OutstandingAllocations());
    // The address of a local variable never came from allocMem, so it must be counted as foreign
    // and not be passed to free.
    int local = 0;
    host.freeMem(&local);
    EXPECT_EQ(1, host.ForeignFrees());
    host.freeMem(b);
    EXPECT_EQ(0, host.OutstandingAllocations());
    EXPECT_EQ(2, host.TotalAllocations());
}

TEST(RecordingHost, WaitsForEventsFromOtherThreads) {
    RecordingHost host;
    std::thread t([&] {
        // Sent first so that the wait below has to pass over an event of another name. The list
        // then holds Noise at index 0 and CardIn at 1.
        host.sendEvent(100, "Noise", nullptr, nullptr);
        host.sendEvent(100, "CardIn", "04A1", "<x/>");
        host.writeLog("card 50% read");
    });
    auto e = host.WaitForEvent("CardIn", std::chrono::seconds(5));
    // After the join both events and the log line are recorded, so the checks that follow do not
    // depend on timing.
    t.join();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(100, e->deviceId);
    EXPECT_EQ("04A1", e->value);
    EXPECT_EQ("<x/>", e->body);
    EXPECT_TRUE(host.WaitForLog("50% read", std::chrono::seconds(5)));
    EXPECT_FALSE(host.Events()[0].value.has_value());
    // Index 2 lies behind both recorded events, so the CardIn at index 1 must not be found and the
    // wait runs out.
    EXPECT_FALSE(host.WaitForEvent("CardIn", std::chrono::milliseconds(20), 2).has_value());
    EXPECT_FALSE(host.WaitForEventCount(3, std::chrono::milliseconds(20)));
    host.writeLog("card 50% read again");
    // Lines are counted, and the percent sign has to come through as plain text.
    EXPECT_EQ(host.LogCount("50% read"), 2);
    EXPECT_EQ(host.LogCount("again"), 1);
    // Events and log lines are kept apart, so an event's name is not found in the log.
    EXPECT_EQ(host.LogCount("CardIn"), 0);
}
