/*
 * Drives one terminal device through a descriptor that Open claims and Close gives back. Open
 * comes first, then Configure sets raw mode and rate; reads and writes use the non-blocking
 * descriptor and poll where they have to wait. The rate set last also paces WaitSent, with which
 * Write and Close let the driver's output queue empty. Failures are recorded through Fail, and
 * stored driver counters turn later readings into error bits.
 */
#include "platform/serial/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/com_ports.h"
#include "platform/serial/line_rate.h"

namespace {

// A monotonic clock, so setting the system time neither shortens nor stretches a deadline.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The B-constant of a rate, or 0 when the rate has none.
speed_t RateConstant(int rate) {
    static const struct {
        int rate;
        speed_t constant;
    } kRates[] = {{50, B50},         {75, B75},         {110, B110},        {134, B134},
                  {150, B150},       {200, B200},       {300, B300},        {600, B600},
                  {1200, B1200},     {1800, B1800},     {2400, B2400},      {4800, B4800},
                  {9600, B9600},     {19200, B19200},   {38400, B38400},    {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800},  {500000, B500000},
                  {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
    for (const auto& r : kRates)
        if (r.rate == rate) return r.constant;
    // Callers must test for 0 before cfsetispeed and cfsetospeed: it is also the value of B0,
    // which hangs up the line. 56000 ends here and goes to SetAnyLineRate.
    return 0;
}

// strerror_r comes in two forms; both end up here.
[[maybe_unused]] std::string ErrorText(char* text, const char*, int) {
    return text;
}
[[maybe_unused]] std::string ErrorText(int result, const char* buffer, int err) {
    return result == 0 ? std::string(buffer) : "Unknown error " + std::to_string(err);
}

}  // namespace

// Returns false so that a caller can record the error and leave in one statement; 0 becomes EIO,
// so a failure never leaves lastError at 0.
bool SerialPort::Fail(int err) {
    lastError = err ? err : EIO;
    return false;
}

bool SerialPort::OpenCom(int n) {
    if (n < 1) {
        Close();
        return Fail(ENOENT);
    }
    return Open(comports::ComPortDevice(n));
}

bool SerialPort::Open(const std::string& device) {
    Close();
    // O_NONBLOCK keeps open from waiting for a carrier, and later makes read and write return
    // instead of blocking.
    int f = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return Fail(errno);
    if (!isatty(f)) {
        ::close(f);
        return Fail(ENOTTY);
    }
    // TIOCEXCL keeps other users out, but not root; the lock keeps out every SerialPort.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(f);
        return Fail(err);
    }
    ioctl(f, TIOCEXCL);
    fd = f;
    path = device;
    lastError = 0;
    unsigned ignored = 0;
    // Set first because TakeErrorCounts gives up at once while counted is false. The call stores
    // the present counters as the baseline, so errors from before Open are not reported, and its
    // result tells whether the driver counts at all.
    counted = true;
    counted = TakeErrorCounts(ignored);
    return true;
}

void SerialPort::Close() {
    if (fd < 0) return;
    int pending = 0;
    // The same allowance as in Write: with 100 bytes queued, at most 800 + 500 = 1300 ms.
    if (ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0) WaitSent(NowMs() + 8LL * pending + 500);
    tcflush(fd, TCIFLUSH);
    // Exclusive use is a mark on the terminal, not on this descriptor: it stays when
    // another descriptor (a pty's other user) keeps the terminal open.
    ioctl(fd, TIOCNXCL);
    ::close(fd);  // also drops the lock
    fd = -1;
    path.clear();
}

bool SerialPort::Configure(int lineRate, bool dtrRts) {
    if (fd < 0) return Fail(EBADF);
    if (lineRate <= 0) return Fail(EINVAL);
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return Fail(errno);
    cfmakeraw(&t);
    t.c_iflag &= ~(IXOFF | IXANY | INPCK);
    t.c_iflag |= IGNPAR;
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t constant = RateConstant(lineRate);
    if (constant) {
        cfsetispeed(&t, constant);
        cfsetospeed(&t, constant);
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(errno);
    // Must follow tcsetattr: SetAnyLineRate reads the terminal's settings back and changes the
    // rates alone, so raw mode has to be in force by then.
    if (!constant && !serial::SetAnyLineRate(fd, lineRate)) return Fail(errno);
    rate = lineRate;
    int lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, dtrRts ? TIOCMBIS : TIOCMBIC, &lines);  // a pty has no modem lines
    return true;
}

bool SerialPort::SetRate(int lineRate) {
    if (fd < 0) return Fail(EBADF);
    if (lineRate <= 0) return Fail(EINVAL);
    speed_t constant = RateConstant(lineRate);
    if (constant) {
        struct termios t;
        if (tcgetattr(fd, &t) != 0) return Fail(errno);
        cfsetispeed(&t, constant);
        cfsetospeed(&t, constant);
        if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(errno);
    } else if (!serial::SetAnyLineRate(fd, lineRate)) {
        return Fail(errno);
    }
    rate = lineRate;
    return true;
}

bool SerialPort::TakeErrorCounts(unsigned& errors) {
    errors = 0;
    if (!counted) return false;
    struct serial_icounter_struct c;
    memset(&c, 0, sizeof c);
    if (ioctl(fd, TIOCGICOUNT, &c) != 0) return false;  // not counted by this driver
    const int now[5] = {c.frame, c.overrun, c.parity, c.brk, c.buf_overrun};
    // Bit i matches the order of SerialError: an overrun count going from 3 to 5 sets 1u << 1 = 2,
    // kSerialOverrun. Testing for a difference, not an increase, also works when a counter wraps.
    for (int i = 0; i < 5; ++i) {
        if (now[i] != counts[i]) errors |= 1u << i;
        counts[i] = now[i];
    }
    return true;
}

bool SerialPort::Status(SerialStatus& status) {
    status = SerialStatus();
    if (fd < 0) return Fail(EBADF);
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return Fail(errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Fail(EIO);
    int waiting = 0;
    if (ioctl(fd, TIOCINQ, &waiting) != 0) return Fail(errno);
    status.waiting = waiting > 0 ? static_cast<size_t>(waiting) : 0;
    TakeErrorCounts(status.errors);
    return true;
}

bool SerialPort::DiscardInput() {
    if (fd < 0) return Fail(EBADF);
    return tcflush(fd, TCIFLUSH) == 0 || Fail(errno);
}

bool SerialPort::Purge() {
    if (fd < 0) return Fail(EBADF);
    return tcflush(fd, TCIOFLUSH) == 0 || Fail(errno);
}

long SerialPort::Read(void* buffer, size_t size) {
    if (fd < 0) {
        Fail(EBADF);
        return -1;
    }
    if (size == 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        Fail(errno);
        return -1;
    }
}

SerialInput SerialPort::ReadWithin(void* buffer, size_t size, int waitMs, size_t& count) {
    count = 0;
    if (fd < 0) {
        Fail(EBADF);
        return SerialInput::Lost;
    }
    const long long deadline = NowMs() + std::max(waitMs, 0);
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        p.revents = 0;
        // Worked out again on each pass, so signals that interrupt poll do not extend the wait.
        const long long left = std::max(deadline - NowMs(), 0LL);
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0) break;
        if (ready == 0) return SerialInput::Nothing;
        if (errno != EINTR) {
            Fail(errno);
            return SerialInput::Lost;
        }
    }
    const bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    // A read of size 0 would return 0 and be taken below for the end of input.
    if (!(p.revents & POLLIN) || size == 0) {
        if (!hungUp) return SerialInput::Nothing;
        Fail(EIO);
        return SerialInput::Lost;
    }
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n > 0) {
            count = static_cast<size_t>(n);
            return SerialInput::Data;
        }
        if (n < 0 && errno == EINTR) continue;
        // Input that poll signalled may be gone by the time of the read, for instance when it was
        // flushed; that is no loss unless a hang-up came with it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !hungUp)
            return SerialInput::Nothing;
        // The end of input where input was signalled, or a lasting error.
        Fail(n == 0 || errno == EAGAIN || errno == EWOULDBLOCK ? EIO : errno);
        return SerialInput::Lost;
    }
}

size_t SerialPort::Write(const void* data, size_t size) {
    if (fd < 0) {
        Fail(EBADF);
        return 0;
    }
    const char* bytes = static_cast<const char*>(data);
    const long long deadline = NowMs() + 8LL * static_cast<long long>(size) + 500;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            Fail(errno);
            return done;
        }
        long long left = deadline - NowMs();
        if (left <= 0) {
            Fail(ETIMEDOUT);
            return done;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
            Fail(errno);
            return done;
        }
        // After a timeout or an interrupted poll, revents is still 0; the loop then tries the
        // write once more before it meets the deadline check again.
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            Fail(EIO);
            return done;
        }
    }
    // The result is left aside: the driver has all the bytes, so size is returned even when the
    // queue is not empty at the deadline.
    WaitSent(deadline);
    return done;
}

bool SerialPort::WaitSent(long long deadlineMs) {
    for (;;) {
        int pending = 0;
        // A failed query counts as sent, so a line that is gone does not hold up Write or Close
        // until the deadline.
        if (ioctl(fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return true;
        long long left = deadlineMs - NowMs();
        if (left <= 0) return false;
        // About ten bits a byte leave at the line rate; look again when they should be gone.
        long long ms = std::max(1LL, 10000LL * pending / std::max(rate, 1));
        // 96 bytes at 9600 give 10000 * 96 / 9600 = 100 ms. The floor of 1 ms keeps the loop from
        // spinning, and taking the smaller of ms and left keeps the sleep within the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, left)));
    }
}

std::string SerialPort::SystemErrorText(int err) {
    char buffer[256] = {};
    return ErrorText(strerror_r(err, buffer, sizeof buffer), buffer, err);
}
