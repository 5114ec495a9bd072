// The serial line layer on a pty pair: the test holds the master, the port opens the slave.
#include "platform/serial/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/serial/line_rate.h"

namespace {

class Pty {
  public:
    Pty() {
        char name[256] = {};
        EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~Pty() {
        CloseMaster();
        if (slave >= 0) close(slave);
    }
    void CloseMaster() {
        if (master >= 0) close(master);
        master = -1;
    }
    // Bytes the master can read within the time, up to `want` of them.
    std::string ReadMaster(size_t want, int timeoutMs = 3000) {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (got.size() < want && std::chrono::steady_clock::now() < until) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    void WriteMaster(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    int master = -1;
    int slave = -1;  // kept open, as a simulator does
    std::string path;
};

// Waits until the port reports at least n bytes waiting.
bool WaitWaiting(SerialPort& port, size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    SerialStatus s;
    while (std::chrono::steady_clock::now() < until) {
        if (!port.Status(s)) return false;
        if (s.waiting >= n) return true;
        struct pollfd p = {port.Fd(), POLLIN, 0};
        if (s.waiting == 0)
            poll(&p, 1, 100);
        else
            std::this_thread::yield();  // the rest of the bytes is on its way
    }
    return false;
}

TEST(SerialPort, OpensOnlyTerminalsAndOnlyOnce) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path)) << SerialPort::SystemErrorText(port.LastError());
    EXPECT_TRUE(port.IsOpen());

    SerialPort second;  // the test runs as root as well: the lock still keeps it out
    EXPECT_FALSE(second.Open(pty.path));
    EXPECT_EQ(second.LastError(), EBUSY);
    EXPECT_FALSE(second.IsOpen());

    port.Close();
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(second.Open(pty.path)) << SerialPort::SystemErrorText(second.LastError());

    SerialPort file;
    EXPECT_FALSE(file.Open("/proc/self/status"));
    EXPECT_EQ(file.LastError(), ENOTTY);
    EXPECT_FALSE(file.Open("/nonexistent/ttyX"));
    EXPECT_EQ(file.LastError(), ENOENT);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(SerialPort::SystemErrorText(ENOENT).empty());
}

TEST(SerialPort, OpensAComPortThroughItsLink) {
    Pty pty;
    char dir[] = "/tmp/velt-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(symlink(pty.path.c_str(), (std::string(dir) + "/COM5").c_str()), 0);
    setenv("VELT_PORTS", dir, 1);
    SerialPort port;
    EXPECT_TRUE(port.OpenCom(5));
    EXPECT_EQ(port.Path(), pty.path);
    EXPECT_FALSE(SerialPort().OpenCom(0));
    unsetenv("VELT_PORTS");
    std::filesystem::remove_all(dir);
}

TEST(SerialPort, LineSettingsAreSeenFromTheOtherSide) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    for (int rate : {9600, 56000, 115200, 19200}) {
        ASSERT_TRUE(port.Configure(rate, false)) << rate;
        EXPECT_EQ(serial::LineRateOf(pty.master), rate);
        struct termios t;
        ASSERT_EQ(tcgetattr(pty.master, &t), 0);
        EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    }
    ASSERT_TRUE(port.SetRate(56000));
    EXPECT_EQ(serial::LineRateOf(pty.master), 56000);
    ASSERT_TRUE(port.SetRate(38400));
    EXPECT_EQ(serial::LineRateOf(pty.master), 38400);
    EXPECT_FALSE(port.SetRate(0));
    EXPECT_TRUE(port.Configure(9600, true));  // a pty has no DTR/RTS: not an error
}

TEST(SerialPort, ReadsWhatWaitsWithoutWaiting) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    ASSERT_TRUE(port.Configure(9600, false));
    char buffer[64];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0);
    SerialStatus s;
    ASSERT_TRUE(port.Status(s));
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(s.errors, 0u);

    pty.WriteMaster(std::string("\x01\x00\xff\x10", 4));
    ASSERT_TRUE(WaitWaiting(port, 4));
    ASSERT_TRUE(port.Status(s));
    EXPECT_EQ(s.waiting, 4u);
    EXPECT_EQ(port.Read(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), std::string("\x01\x00\xff", 3));
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], '\x10');

    const std::string frame("\x01\x08\x00\x10\x80\xe0\x79\x86", 8);
    EXPECT_EQ(port.Write(frame.data(), frame.size()), frame.size());
    EXPECT_EQ(pty.ReadMaster(frame.size()), frame);
}

// A read that may wait tells the three outcomes apart: bytes, nothing within the time, and
// a line that is gone.
TEST(SerialPort, AWaitingReadTellsALostLineFromSilence) {
    using Clock = std::chrono::steady_clock;
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    ASSERT_TRUE(port.Configure(57600, true));
    char buffer[1024];
    size_t count = 99;

    auto start = Clock::now();
    EXPECT_EQ(port.ReadWithin(buffer, sizeof buffer, 100, count), SerialInput::Nothing);
    EXPECT_EQ(count, 0u);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));

    // Bytes written while it waits end the wait.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pty.WriteMaster("ABC");
    });
    start = Clock::now();
    EXPECT_EQ(port.ReadWithin(buffer, sizeof buffer, 5000, count), SerialInput::Data);
    writer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(std::string(buffer, count), "ABC");

    // At most the buffer's size at a time.
    pty.WriteMaster("0123456789");
    ASSERT_TRUE(WaitWaiting(port, 10));
    EXPECT_EQ(port.ReadWithin(buffer, 4, 100, count), SerialInput::Data);
    EXPECT_EQ(std::string(buffer, count), "0123");
    EXPECT_EQ(port.ReadWithin(buffer, sizeof buffer, 100, count), SerialInput::Data);
    EXPECT_EQ(std::string(buffer, count), "456789");

    // The other side gone: lost at once, every time.
    pty.CloseMaster();
    for (int i = 0; i < 2; ++i) {
        start = Clock::now();
        EXPECT_EQ(port.ReadWithin(buffer, sizeof buffer, 5000, count), SerialInput::Lost);
        EXPECT_EQ(count, 0u);
        EXPECT_NE(port.LastError(), 0);
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    }
    port.Close();
    EXPECT_EQ(port.ReadWithin(buffer, sizeof buffer, 100, count), SerialInput::Lost);
    EXPECT_EQ(port.LastError(), EBADF);
}

TEST(SerialPort, AClosedOtherSideFailsStatusAndWrite) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    ASSERT_TRUE(port.Configure(9600, false));
    // The pty's slave stays open elsewhere, as a pulled adapter's node may not.
    pty.CloseMaster();
    SerialStatus s;
    EXPECT_FALSE(port.Status(s));
    EXPECT_NE(port.LastError(), 0);
    EXPECT_LT(port.Write("abc", 3), 3u);
    EXPECT_NE(port.LastError(), 0);
    port.Close();
    EXPECT_FALSE(port.IsOpen());
}

// Purging before each write drops stale input only: commands written back to back all reach
// the other side whole, even when it reads them only afterwards.
TEST(SerialPort, DiscardingInputNeverDropsWrittenBytes) {
    for (int run = 0; run < 20; ++run) {
        Pty pty;
        SerialPort port;
        ASSERT_TRUE(port.Open(pty.path));
        ASSERT_TRUE(port.Configure(115200, false));
        std::string sent;
        for (int frame = 0; frame < 64; ++frame) {
            std::string bytes(40 + frame, static_cast<char>('A' + frame % 26));
            ASSERT_TRUE(port.DiscardInput());
            ASSERT_EQ(port.Write(bytes.data(), bytes.size()), bytes.size());
            sent += bytes;
        }
        port.Close();  // closing lets the last bytes leave as well
        ASSERT_EQ(pty.ReadMaster(sent.size()), sent) << "run " << run;
    }
}

TEST(SerialPort, StaleInputIsGoneBeforeAWrite) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    ASSERT_TRUE(port.Configure(9600, false));
    pty.WriteMaster("late answer");
    ASSERT_TRUE(WaitWaiting(port, 11));
    ASSERT_TRUE(port.DiscardInput());
    SerialStatus s;
    ASSERT_TRUE(port.Status(s));
    EXPECT_EQ(s.waiting, 0u);
    ASSERT_EQ(port.Write("next", 4), 4u);
    EXPECT_EQ(pty.ReadMaster(4), "next");
    pty.WriteMaster("answer");
    ASSERT_TRUE(WaitWaiting(port, 6));
    char buffer[16];
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 6);
}

TEST(SerialPort, WriteGivesUpAtItsDeadline) {
    Pty pty;
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path));
    ASSERT_TRUE(port.Configure(9600, false));
    // Output suspended: the line takes nothing, as one held by a stalled adapter.
    ASSERT_EQ(tcflow(port.Fd(), TCOOFF), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Write("0123456789", 10), 0u);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(port.LastError(), ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    ASSERT_EQ(tcflow(port.Fd(), TCOON), 0);
    EXPECT_EQ(port.Write("0123456789", 10), 10u);
    EXPECT_EQ(pty.ReadMaster(10), "0123456789");
}

}  // namespace
