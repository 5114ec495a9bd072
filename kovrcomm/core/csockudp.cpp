/*
 * Runs one IPv4 TCP client socket so that connecting, sending and receiving look blocking to the
 * caller but end at a limit. Send and Receive try the system call first and turn to WaitReady only
 * when it would block, measuring the whole call against one Deadline. Outcomes also go into the
 * LinkStatus shared with the other layers: Connect records an error code, while a failed transfer
 * raises the broken flag, which Connect and both kinds of close clear again.
 */
#include "csockudp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "deadline.h"

namespace kovr {

namespace {

template <class T>
bool SetOption(int fd, int level, int name, const T& value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

CSockUdp::~CSockUdp() {
    Close();
}

int CSockUdp::Connect(uint32_t host, uint16_t port) {
    Close();
    m_status.broken = false;
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // With this setting a later close can take up to 5 s while unsent data drains; CloseHard
    // replaces it with 0 s.
    linger lingerOn{1, 5};
    int receiveBuffer = 65536;
    int noDelay = 1;
    if (m_socket < 0 || !SetOption(m_socket, SOL_SOCKET, SO_LINGER, lingerOn) ||
        !SetOption(m_socket, SOL_SOCKET, SO_RCVBUF, receiveBuffer) ||
        !SetOption(m_socket, IPPROTO_TCP, TCP_NODELAY, noDelay)) {
        Close();
        m_status.error = kErrSocket;
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(port);
    int err = 0;
    if (connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // A non-blocking connect finishes in the background, and the socket turns writable on
            // failure as well as success, so SO_ERROR has to be read for the real outcome. A
            // failed poll is treated like the limit passing.
            Deadline deadline(m_limits.tcp);
            if (WaitReady(m_socket, POLLOUT, deadline) <= 0) {
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof err;
                if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            }
        }
    }
    if (err != 0) {
        Close();
        m_status.error = err == ECONNREFUSED ? kErrRefused : kErrConnect;
        return -1;
    }
    return 1;
}

void CSockUdp::Close() {
    m_status.broken = false;
    if (m_socket < 0) return;
    shutdown(m_socket, SHUT_WR);
    close(m_socket);
    m_socket = -1;
}

void CSockUdp::CloseHard() {
    m_status.broken = false;
    if (m_socket < 0) return;
    linger abort{1, 0};
    if (!SetOption(m_socket, SOL_SOCKET, SO_LINGER, abort)) {
        Close();
        m_status.error = kErrSocket;
        return;
    }
    // No shutdown first: a FIN ahead of the reset would read as an orderly close.
    close(m_socket);
    m_socket = -1;
}

int CSockUdp::Send(const uint8_t* data, size_t n) {
    if (m_socket < 0) return -1;
    // Set once for all n bytes, so partial progress does not extend it: at 30000 ms, a first wait
    // of 20 s leaves 10 s for the rest.
    Deadline deadline(m_limits.tcp);
    size_t sent = 0;
    while (sent < n) {
        ssize_t r = send(m_socket, data + sent, n - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                   WaitReady(m_socket, POLLOUT, deadline) > 0) {
            continue;
        } else {
            m_status.broken = true;
            return -1;
        }
    }
    return static_cast<int>(n);
}

int CSockUdp::Receive(uint8_t* buffer, size_t n) {
    if (m_socket < 0) return -1;
    Deadline deadline(m_limits.tcp);
    size_t got = 0;
    while (got < n) {
        size_t want = n - got < 65536 ? n - got : 65536;
        ssize_t r = recv(m_socket, buffer + got, want, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            // The peer's close gives 0 even when part of the n bytes has already been stored in
            // buffer.
            return 0;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                   WaitReady(m_socket, POLLIN, deadline) > 0) {
            continue;
        } else {
            m_status.broken = true;
            return -1;
        }
    }
    return static_cast<int>(n);
}

bool CSockUdp::Readable() const {
    if (m_socket < 0) return false;
    pollfd p{m_socket, POLLIN, 0};
    // The zero timeout makes this a probe that returns at once and consumes no data.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace kovr
