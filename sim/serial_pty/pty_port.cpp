/*
 * Plays the device end of a serial cable over a pseudo-terminal pair and keeps a temporary folder
 * for the links to it. Replug opens the master, makes the slave raw and places the link, in that
 * order, and a failed step closes the pair again, so Plugged can judge by the master alone. Reads
 * and writes use the non-blocking master and poll against a deadline, while line settings and
 * waiting input are asked of the terminal on demand. The folder and number given to Link outlive
 * Unplug, which lets Replug restore the link.
 */
#include "pty_port.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "line_rate.h"

namespace velt_sim {

using Clock = std::chrono::steady_clock;

namespace {

// Stops at 0 because poll takes a negative time-out as a wait without end.
int MsLeft(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PortsFolder::PortsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velt-ports-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern is the folder's real name once it
    // succeeds; otherwise path stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data())) path = pattern;
}

PortsFolder::~PortsFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

PtyPort::PtyPort() {
    Replug();
}

PtyPort::~PtyPort() {
    Unplug();
}

bool PtyPort::Fail(const std::string& what) {
    // Reads errno, so call this straight after the failed call, before a close or unlink can
    // change it.
    error = what + ": " + strerror(errno);
    return false;
}

std::string PtyPort::LinkPath() const {
    return linkDir.empty() ? std::string() : linkDir + "/COM" + std::to_string(linkNumber);
}

bool PtyPort::Link(int n, const std::string& portsDir) {
    linkNumber = n;
    linkDir = portsDir;
    // While unplugged the folder and number are just remembered, and the next Replug makes the
    // link.
    return !Plugged() || MakeLink();
}

bool PtyPort::MakeLink() {
    std::string link = LinkPath();
    // symlink does not replace an existing name, so the old one goes first; a name that was not
    // there is no failure.
    if (unlink(link.c_str()) != 0 && errno != ENOENT) return Fail("cannot replace " + link);
    if (symlink(slavePath.c_str(), link.c_str()) != 0) return Fail("cannot link " + link);
    return true;
}

void PtyPort::Unplug() {
    if (!linkDir.empty()) unlink(LinkPath().c_str());
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    master = slave = -1;
    slavePath.clear();
}

bool PtyPort::Replug() {
    Unplug();
    error.clear();
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return Fail("posix_openpt");
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        Fail("pty slave");
        Unplug();
        return false;
    }
    slavePath = name;
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t {};
    bool ok = slave >= 0 && tcgetattr(slave, &t) == 0;
    if (ok) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        // No rate until the plug-in sets one, so LineRate tells whether it did.
        cfsetispeed(&t, B0);
        cfsetospeed(&t, B0);
        ok = tcsetattr(slave, TCSANOW, &t) == 0;
    }
    if (!ok) {
        Fail("pty slave " + slavePath);
        Unplug();
        return false;
    }
    if (!linkDir.empty() && !MakeLink()) {
        std::string reason = error;
        Unplug();
        error = reason;
        return false;
    }
    return true;
}

long PtyPort::LineRate() const {
    return master >= 0 ? SlaveLineRate(master) : 0;
}

long PtyPort::InputWaiting() const {
    int waiting = 0;
    if (slave < 0 || ioctl(slave, TIOCINQ, &waiting) != 0) return -1;
    return waiting;
}

LineSettings PtyPort::Line() const {
    LineSettings line;
    if (master < 0) return line;
    line.rate = static_cast<int>(LineRate());
    struct termios t;
    // On a pty master the terminal settings are the slave's: the host's.
    if (tcgetattr(master, &t) == 0)
        line.eightN1 = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB));
    return line;
}

bool PtyPort::Write(const std::string& bytes, std::chrono::milliseconds wait) {
    if (master < 0) return false;
    auto until = Clock::now() + wait;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{master, POLLOUT, 0};
        int left = MsLeft(until);
        if (left == 0 || poll(&p, 1, left) <= 0) return false;
    }
    return true;
}

std::string PtyPort::Read(std::chrono::milliseconds wait, size_t max) {
    std::string out;
    if (master < 0 || max == 0) return out;
    auto until = Clock::now() + wait;
    for (;;) {
        out.resize(max);
        ssize_t n = read(master, out.data(), max);
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return out;
        }
        // The buffer was grown to max zero bytes for the read, so a time-out would return those
        // without this.
        out.clear();
        if (n < 0 && errno != EAGAIN && errno != EINTR) return out;
        pollfd p{master, POLLIN, 0};
        int left = MsLeft(until);
        if (left == 0 || poll(&p, 1, left) <= 0) return out;
    }
}

std::string PtyPort::ReadExactly(size_t n, std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    std::string out;
    // Asks for the missing bytes alone, so later ones stay queued: with n = 10 and 4 bytes in,
    // Read gets a max of 6 and the time left of the one deadline.
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        std::string part = Read(left, n - out.size());
        if (part.empty()) break;
        out += part;
    }
    return out;
}

}  // namespace velt_sim
