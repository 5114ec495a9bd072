// The pty harness of the serial simulators: the plug-in's side is played here by opening
// the COMn link as a serial layer would.
#include "pty_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "any_rate.h"

using velt_sim::PortsFolder;
using velt_sim::PtyPort;
using Ms = std::chrono::milliseconds;

namespace {

std::string AllBytes() {
    std::string s(256, '\0');
    for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
    return s;
}

// readlink writes no NUL, so the text is built from the returned count. A missing name or one that
// is not a link gives an empty string.
std::string LinkTarget(const std::string& link) {
    char buffer[256];
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// lstat looks at the link itself, so a COMn link left behind after its pty is gone still counts as
// existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The plug-in's end: the port opened through its link.
struct Device {
    explicit Device(const std::string& path) : fd(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~Device() {
        if (fd >= 0) close(fd);
    }
    // Collects n bytes however the line splits them. Each wait of up to 5 seconds starts afresh; a
    // timeout, hang-up or error ends the loop and gives a shorter string, which the caller's
    // comparison then shows.
    std::string ReadExactly(size_t n) {
        std::string out;
        while (out.size() < n) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            char chunk[512];
            // Never asks for more than is still due, so later bytes stay on the line for the next
            // call.
            ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - out.size()));
            if (got <= 0) break;
            out.append(chunk, static_cast<size_t>(got));
        }
        return out;
    }
    // Reads the settings first so that only the speeds change. Takes Bnnn constants; other rates
    // go through SetAnyLineRate.
    bool SetRate(speed_t speed) {
        termios t{};
        return tcgetattr(fd, &t) == 0 && cfsetispeed(&t, speed) == 0 &&
               cfsetospeed(&t, speed) == 0 && tcsetattr(fd, TCSANOW, &t) == 0;
    }
    int fd;
};

class PtyPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(ports.Path().empty());
        ASSERT_TRUE(port.Plugged()) << port.Error();
        ASSERT_TRUE(port.Link(3, ports.Path())) << port.Error();
    }
    std::string Com3() const { return ports.Path() + "/COM3"; }

    // Declared before port and so destroyed after it: the folder outlives the port linked in it.
    PortsFolder ports;
    PtyPort port;
};

TEST_F(PtyPortTest, LinkLeadsToARawLineBothWays) {
    EXPECT_EQ(port.LinkPath(), Com3());
    EXPECT_EQ(LinkTarget(Com3()), port.SlavePath());
    Device device(Com3());
    ASSERT_GE(device.fd, 0) << strerror(errno);
    // Every byte value arrives unchanged: no echo, no line-end or control-character
    // processing on either side.
    const std::string bytes = AllBytes() + "\r\n\x03\x11\x13\x7f";
    // The six bytes appended are ones a terminal in its usual mode would act on: line ends,
    // interrupt, flow control and erase.
    ASSERT_TRUE(port.Write(bytes));
    EXPECT_EQ(device.ReadExactly(bytes.size()), bytes);
    ASSERT_EQ(write(device.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(port.ReadExactly(bytes.size(), Ms(5000)), bytes);
}

TEST_F(PtyPortTest, ReportsTheLineRateTheDeviceSet) {
    Device device(Com3());
    ASSERT_GE(device.fd, 0);
    EXPECT_EQ(port.LineRate(), 0);  // none set yet
    struct Case {
        speed_t constant;  // 0: set as any rate
        long rate;
    };
    // Constants and free rates are mixed, so the change is checked in both directions, and 56000
    // is set again last: that is the rate expected after the device closes its end.
    const Case cases[] = {{B1200, 1200},   {B9600, 9600},     {0, 56000},
                          {B19200, 19200}, {B57600, 57600},   {0, 250000},
                          {B38400, 38400}, {B115200, 115200}, {0, 56000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        if (c.constant)
            ASSERT_TRUE(device.SetRate(c.constant));
        else
            ASSERT_TRUE(SetAnyLineRate(device.fd, static_cast<unsigned>(c.rate)));
        EXPECT_EQ(port.LineRate(), c.rate);
    }
    // The port holds the line: the rate stays while the device closes and opens it again.
    close(device.fd);
    // Keeps the destructor of device from closing this number again, which by then may belong to
    // the file opened for again.
    device.fd = -1;
    EXPECT_EQ(port.LineRate(), 56000);
    Device again(Com3());
    ASSERT_GE(again.fd, 0);
    EXPECT_EQ(port.LineRate(), 56000);
}

TEST_F(PtyPortTest, UnplugHangsUpTheDeviceAndReplugStartsAFreshLine) {
    Device device(Com3());
    ASSERT_GE(device.fd, 0);
    ASSERT_TRUE(SetAnyLineRate(device.fd, 56000));

    port.Unplug();
    EXPECT_FALSE(port.Plugged());
    EXPECT_EQ(port.Master(), -1);
    EXPECT_FALSE(Exists(Com3()));
    EXPECT_EQ(port.LineRate(), 0);
    EXPECT_FALSE(port.Write("x"));
    EXPECT_EQ(port.Read(Ms(0)), "");
    // The device's open line is hung up: poll wakes at once, reads end, writes fail.
    pollfd p{device.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char c;
    // End of file (0) and an error (-1) both count as a hung-up line.
    EXPECT_LE(read(device.fd, &c, 1), 0);
    EXPECT_EQ(write(device.fd, "x", 1), -1);

    ASSERT_TRUE(port.Replug()) << port.Error();
    EXPECT_TRUE(port.Plugged());
    EXPECT_EQ(LinkTarget(Com3()), port.SlavePath());
    EXPECT_EQ(port.LineRate(), 0);
    // device still holds the dead line, so the new one has to be opened through the link.
    Device fresh(Com3());
    ASSERT_GE(fresh.fd, 0);
    ASSERT_TRUE(fresh.SetRate(B9600));
    EXPECT_EQ(port.LineRate(), 9600);
    ASSERT_TRUE(port.Write("ping"));
    EXPECT_EQ(fresh.ReadExactly(4), "ping");
    // The old line stays dead.
    EXPECT_EQ(write(device.fd, "x", 1), -1);
}

TEST(PtyPortLink, ReplacesWhatHadTheNameAndFailsWithoutAFolder) {
    PortsFolder ports;
    ASSERT_FALSE(ports.Path().empty());
    const std::string com1 = ports.Path() + "/COM1";
    std::ofstream(com1) << "stale";
    PtyPort port;
    ASSERT_TRUE(port.Link(1, ports.Path())) << port.Error();
    EXPECT_EQ(LinkTarget(com1), port.SlavePath());

    PtyPort lost;
    // Nothing creates the folder named here, so the link cannot be made in it.
    EXPECT_FALSE(lost.Link(2, ports.Path() + "/missing"));
    EXPECT_NE(lost.Error().find("COM2"), std::string::npos) << lost.Error();
    // A replug cannot make the link either: it stays unplugged and says why.
    lost.Unplug();
    EXPECT_FALSE(lost.Replug());
    EXPECT_FALSE(lost.Plugged());
}

TEST(PortsFolderTest, GoesWithItsLinks) {
    std::string path;
    {
        PortsFolder ports;
        // Copied out, because the check after the block needs the name when ports is gone; port is
        // destroyed first, then ports.
        path = ports.Path();
        PtyPort port;
        ASSERT_TRUE(port.Link(7, path));
        EXPECT_TRUE(Exists(path + "/COM7"));
    }
    EXPECT_FALSE(Exists(path));
}

}  // namespace
