#include "ccom.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"

namespace kovr {

namespace {

// The pause after each write's hand-over and after each completed read.
constexpr std::chrono::milliseconds kPause{10};

// Raises or lowers a modem line; a line without it (a pty) is no failure.
void ModemLine(int fd, int line, bool on) {
    ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

}  // namespace

CCom::CCom(LinkStatus& status) : m_status(status), m_port(std::make_unique<SerialPort>()) {}

CCom::~CCom() {
    Close();
}

int CCom::Open(int port, int baud) {
    Close();
    if (!m_port->OpenCom(port)) {
        m_status.error = kErrPortOpen;
        return 0;
    }
    m_port->DiscardInput();
    const int rate = baud == 0 ? 115200 : baud;
    if (!m_port->Configure(rate, false)) {
        m_port->Close();
        m_status.error = kErrPortSettings;
        return 0;
    }
    ModemLine(m_port->Fd(), TIOCM_RTS, true);
    ModemLine(m_port->Fd(), TIOCM_DTR, false);
    m_baud = rate;
    m_kept = 0;
    m_open = true;
    return 1;
}

void CCom::Close() {
    if (!m_open) return;
    ModemLine(m_port->Fd(), TIOCM_RTS, false);
    m_port->Close();  // lets written bytes leave, drops unread input
    m_kept = 0;
    m_open = false;
}

int CCom::Write(const uint8_t* data, size_t n) {
    if (!m_open) return -1;
    const int fd = m_port->Fd();
    ModemLine(fd, TIOCM_DTR, true);
    // Unread input is stale once a new command goes out; nothing written is dropped.
    m_port->DiscardInput();
    m_kept = 0;
    std::this_thread::sleep_for(kPause);
    size_t written = n ? m_port->Write(data, n) : 0;
    ModemLine(fd, TIOCM_DTR, false);
    if (written == 0 || written != n) {
        SerialStatus ignored;
        m_port->Status(ignored);
        return -1;
    }
    return static_cast<int>(written);
}

// Moves up to `want` waiting bytes into the kept bytes. False when the port failed.
bool CCom::Take(size_t want) {
    SerialStatus status;
    if (!m_port->Status(status)) return false;
    size_t room = sizeof m_keep - m_kept;
    size_t n = std::min({want, status.waiting, room});
    if (n == 0) return true;
    long got = m_port->Read(m_keep + m_kept, n);
    if (got < 0) return false;
    m_kept += static_cast<size_t>(got);
    return true;
}

// Hands out n bytes: the kept ones first, then straight from the port.
int CCom::Deliver(uint8_t* buffer, size_t n) {
    size_t fromKept = std::min(n, m_kept);
    memcpy(buffer, m_keep, fromKept);
    memmove(m_keep, m_keep + fromKept, m_kept - fromKept);
    m_kept -= fromKept;
    size_t done = fromKept;
    while (done < n) {
        long got = m_port->Read(buffer + done, n - done);
        if (got <= 0) return -1;  // the bytes were counted as waiting
        done += static_cast<size_t>(got);
    }
    std::this_thread::sleep_for(kPause);
    return static_cast<int>(n);
}

int CCom::Read(uint8_t* buffer, size_t n) {
    if (!m_open) return -1;
    SerialStatus status;
    if (!m_port->Status(status)) return -1;
    const size_t queued = m_kept + status.waiting;
    if (queued < n) return 0;
    if (n == 0) {
        std::this_thread::sleep_for(kPause);
        return 0;
    }
    return Deliver(buffer, n);
}

int CCom::WaitRead(uint8_t* buffer, size_t n, const Deadline& deadline) {
    if (!m_open) return -1;
    for (;;) {
        // Take what has come, so that the wait below is for more.
        if (m_kept < n && !Take(n - m_kept)) return -1;
        if (m_kept >= n) return Deliver(buffer, n);
        if (deadline.Passed()) return 0;
        int r = WaitReady(m_port->Fd(), POLLIN, deadline);
        if (r < 0) return -1;
    }
}

void CCom::WakeUp() {
    if (!m_open) return;
    const size_t n = 4 * static_cast<size_t>(std::max(100, 100 * (m_baud / 9600)));
    std::vector<uint8_t> burst(n, 0xCC);
    Write(burst.data(), burst.size());
}

}  // namespace kovr
