// COM port names: aliases in the ports folder and the fallback serial devices.
#include "platform/com_ports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.h"

namespace {

// Points the ports folder at a temporary folder of its own for each test, so aliases set up on the
// host cannot change a result. VELT_PORTS belongs to the whole process, so TearDown removes it
// again.
class ComPorts : public ::testing::Test {
  protected:
    void SetUp() override { setenv("VELT_PORTS", dir.path.c_str(), 1); }
    void TearDown() override { unsetenv("VELT_PORTS"); }
    // The link stores the target text as given and does not need it to exist, which lets tests
    // name devices the machine lacks.
    void Alias(const char* name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), dir.File(name).c_str()), 0);
    }
    TempDir dir;
};

TEST_F(ComPorts, DeviceOfAPort) {
    Alias("COM3", "/dev/ttyUSBvelt0");
    std::string real = dir.File("real-tty");
    WriteFile(real, "");
    Alias("COM4", "real-tty");  // relative, to a file that exists
    EXPECT_EQ(comports::ComPortDevice(3), "/dev/ttyUSBvelt0");
    EXPECT_EQ(comports::ComPortDevice(4), real);
    // With no alias, port n falls back to the serial device numbered n - 1, so COM12 gives ttyS11.
    // Numbers below 1 give an empty string.
    EXPECT_EQ(comports::ComPortDevice(1), "/dev/ttyS0");
    EXPECT_EQ(comports::ComPortDevice(12), "/dev/ttyS11");
    EXPECT_EQ(comports::ComPortDevice(0), "");
    EXPECT_EQ(comports::ComPortDevice(-2), "");
}

TEST_F(ComPorts, PortOfADevice) {
    Alias("COM7", "/dev/ttyUSBvelt0");
    Alias("COM5", "/dev/ttyUSBvelt0");
    Alias("COM9", "/dev/ttyUSBvelt1");
    Alias("COM2", "/dev/ttyUSBvelt2");
    Alias("COM0", "/dev/ttyUSBvelt3");
    Alias("com6", "/dev/ttyUSBvelt2");  // not an alias: the prefix is case-sensitive
    Alias("COMx", "/dev/ttyUSBvelt4");
    // COM7 and COM5 both lead to this device, and the lower number wins although COM7 was made
    // first.
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt0"), 5);
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt1"), 9);
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt2"), 2);
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt3"), 0);
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt4"), -1);
    EXPECT_EQ(comports::ComPortNumber("/dev/ttyUSBvelt9"), -1);
}

TEST_F(ComPorts, DefaultFolder) {
    unsetenv("VELT_PORTS");
    EXPECT_EQ(comports::PortsDir(), "/etc/veltdriver/ports");
}

}  // namespace
