// The COM-port finder over a fake device tree and a fake ports folder.
#include "host/com_finder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "log/log_file.h"
#include "platform/device_tree.h"
#include "temp_dir.h"

namespace {

class ComFinder : public ::testing::Test {
  protected:
    void SetUp() override {
        root = tree.File("devices");
        ports = tree.File("ports");
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(ports);
        SetSysfsRoot(root);
        setenv("VELT_PORTS", ports.c_str(), 1);
    }
    void TearDown() override {
        SetSysfsRoot("");
        unsetenv("VELT_PORTS");
        theLog.SetPath(nullptr);
    }

    // A device node at the relative path, with a "uevent" file.
    std::string Node(const std::string& rel) {
        std::string path = root + "/" + rel;
        std::filesystem::create_directories(path);
        WriteFile(path + "/uevent", "");
        return path;
    }
    // A USB device node with its product string.
    std::string Usb(const std::string& rel, const std::string& product) {
        std::string path = Node(rel);
        WriteFile(path + "/product", product + "\n");
        symlink("/sys/bus/usb", (path + "/subsystem").c_str());
        return path;
    }
    // A tty node (its class folder "tty" between it and its parent, as sysfs has it), with a
    // COM alias when port >= 0.
    std::string Tty(const std::string& parentRel, const std::string& name, int port) {
        std::string path = Node(parentRel + "/tty/" + name);
        symlink("../../../../class/tty", (path + "/subsystem").c_str());
        if (port >= 0)
            symlink(("/dev/" + name).c_str(), (ports + "/COM" + std::to_string(port)).c_str());
        return path;
    }
    void Driver(const std::string& path, const std::string& driver) {
        symlink(("../../bus/platform/drivers/" + driver).c_str(), (path + "/driver").c_str());
    }

    TempDir tree;
    std::string root, ports;
};

TEST_F(ComFinder, NamesOfNodes) {
    Usb("pci0/usb1/1-1", "USB Serial Port");
    std::string usbTty = Tty("pci0/usb1/1-1/1-1:1.0/ttyUSB0", "ttyUSB0", 5);
    std::string uart = Node("platform/serial8250");
    Driver(uart, "serial8250");
    std::string plain = Tty("platform/serial8250", "ttyS0", 1);
    std::string orphan = Tty("virtual", "ttyV0", -1);
    EXPECT_EQ(GetDevNodeName(usbTty), "USB Serial Port (COM5)");
    EXPECT_EQ(GetDevNodeName(plain), "serial8250 (COM1)");
    EXPECT_EQ(GetDevNodeName(orphan), "Unknown Device");
    EXPECT_EQ(GetDevNodeName(root + "/pci0/usb1/1-1"), "") << "not a tty, no device";
}

TEST_F(ComFinder, FindsByPartOfTheNameAndCase) {
    Usb("pci0/usb1/1-1", "USB Serial Port");
    Tty("pci0/usb1/1-1/1-1:1.0/ttyUSB0", "ttyUSB0", 5);
    EXPECT_EQ(FindComPort("USB Serial Port"), 5);
    EXPECT_EQ(FindComPort("Serial"), 5);
    EXPECT_EQ(FindComPort("usb serial port"), -1);
    EXPECT_EQ(FindComPort("Modem"), -1);
}

TEST_F(ComFinder, FirstOfTwoMatchingSiblingsWins) {
    Usb("pci0/usb1/1-1", "Dual Serial");
    // Natural order: ttyUSB2 comes before ttyUSB10.
    Tty("pci0/usb1/1-1/1-1:1.0", "ttyUSB10", 6);
    Tty("pci0/usb1/1-1/1-1:1.0", "ttyUSB2", 8);
    EXPECT_EQ(FindComPort("Dual Serial"), 8);
}

TEST_F(ComFinder, LastMatchUnderDifferentParentsWins) {
    Usb("pci0/usb1/1-1", "Reader Port");
    Tty("pci0/usb1/1-1/1-1:1.0", "ttyUSB0", 3);
    Usb("pci0/usb2/2-1", "Reader Port");
    Tty("pci0/usb2/2-1/2-1:1.0", "ttyUSB1", 4);
    EXPECT_EQ(FindComPort("Reader Port"), 4);
}

TEST_F(ComFinder, MatchEndsItsLevelBeforeItsChildren) {
    Usb("hub/1-1", "Chained Port");
    std::string outer = Tty("hub/1-1", "ttyA", 2);
    // A tty below the matching one is never examined, although it matches too.
    std::filesystem::create_directories(outer + "/inner/ttyB");
    WriteFile(outer + "/inner/ttyB/uevent", "");
    symlink("/sys/class/tty", (outer + "/inner/ttyB/subsystem").c_str());
    symlink("/dev/ttyB", (ports + "/COM9").c_str());
    EXPECT_EQ(FindComPort("Chained Port"), 2);
}

TEST_F(ComFinder, NamesThatGiveNoPort) {
    struct Case {
        const char* product;
        int port;  // alias number, -1 for none
    } cases[] = {
        {"Adapter", 0},             // "Adapter (COM0)": COM0 is no port
        {"COMBO Adapter", 7},       // the first "COM" is not followed by digits
        {"Adapter COM9 type", -1},  // no alias: the tty has no port at all
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string usb = "pci0/usb" + std::to_string(n) + "/x";
        Usb(usb, c.product);
        Tty(usb, "ttyUSB" + std::to_string(n), c.port);
        ++n;
    }
    for (const Case& c : cases) EXPECT_EQ(FindComPort(c.product), -1) << c.product;
}

TEST_F(ComFinder, UnreachableTreeIsLogged) {
    std::string log = tree.File("trace.log");
    theLog.SetPath(log.c_str());
    SetSysfsRoot(tree.File("absent"));
    EXPECT_EQ(FindComPort("USB Serial Port"), -1);
    EXPECT_NE(ReadFile(log).find("Machine Connection failed, cr= 2(hex)"), std::string::npos)
        << ReadFile(log);
}

TEST_F(ComFinder, RootFromTheEnvironment) {
    SetSysfsRoot("");
    setenv("VELT_SYSFS_ROOT", "/elsewhere", 1);
    EXPECT_EQ(SysfsRoot(), "/elsewhere");
    unsetenv("VELT_SYSFS_ROOT");
    EXPECT_EQ(SysfsRoot(), "/sys/devices");
}

}  // namespace
