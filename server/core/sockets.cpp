/*
 * Turns host and port texts into IPv4 sockets and reports what goes wrong. ConnectTcp and
 * ListenTcp both begin with ResolveAddress, which tries the host as a dotted quad before a name
 * lookup and the port as a number before a service lookup. Each closes its descriptor when a later
 * step fails, so the caller owns a socket only when it gets one. Failures to resolve or to listen
 * go through SocketError, to a stream and the trace log. The remaining functions work on
 * descriptors the caller already holds.
 */
#include "core/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log_file.h"
#include "log/log_text.h"

namespace {

const int kTextLimit = 511;

}  // namespace

void SocketError(int /*status*/, bool withSystemError, FILE* stream, const char* format, ...) {
    // Taken first, since the formatting and printing below may change errno; it is put back at the
    // end for the caller.
    int code = errno;
    char message[kTextLimit + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    if (!stream) stream = stderr;
    const char* program = program_invocation_short_name;
    fprintf(stream, ": %s :\n %s\n", program, message);

    // The report that a desktop program would show in a box goes to the trace log.
    std::string box;
    if (withSystemError) {
        box = std::string(message) + "\n\nError(" + std::to_string(code) + "): " + strerror(code);
        // The message comes first, so the cut falls on the system error: a message of 500
        // characters leaves 11 for it, one of 511 leaves none.
        if (box.size() > kTextLimit) box.resize(kTextLimit);
        fprintf(stream, "Error(%d): %s\n", code, box.c_str());
        theLog.WriteLine(": %s :Error (%d) %s", program, code, box.c_str());
    } else {
        // The line break a report's format ends with ("unknown host: %s\n") ends the printed
        // text only: the trace log's line leaves it out.
        box.assign(message,
                   strlen(message) - logtext::TrailingLineBreaks(message, strlen(message)));
        fprintf(stream, ": %s :\n", message);
        theLog.WriteLine(": %s : %s", program, box.c_str());
    }
    fflush(stream);
    errno = code;
}

bool ParseDottedQuad(const char* text, in_addr* address) {
    in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE && strcmp(text, "255.255.255.255") != 0) return false;
    address->s_addr = a;
    return true;
}

bool ResolveAddress(const char* host, const char* service, sockaddr_in* address,
                    const char* protocol) {
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;

    if (!host) {
        address->sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!ParseDottedQuad(host, &address->sin_addr)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) {
            SocketError(1, false, nullptr, "unknown host: %s\n", host);
            return false;
        }
        address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }

    char* end = nullptr;
    errno = 0;
    long port = strtol(service, &end, 0);
    // The whole text must be a number: 8100 and 0x1FA4 both give port 8100, and 70000 is refused
    // as out of range. "08" stops at the 8, which is no octal digit, so it is looked up as a
    // service name; so is a number too large for a long, as strtol then sets errno.
    if (*service && end && *end == '\0' && errno == 0) {
        if (port < 0 || port > kMaxPort) {
            SocketError(1, false, nullptr, "port out of range: %s\n", service);
            return false;
        }
        address->sin_port = htons(static_cast<uint16_t>(port));
    } else {
        servent entry{};
        servent* result = nullptr;
        char buffer[1024];
        if (getservbyname_r(service, protocol, &entry, buffer, sizeof buffer, &result) != 0 ||
            !result) {
            SocketError(1, false, nullptr, "unknown service: %s\n", service);
            return false;
        }
        // s_port is already in network byte order, so htons must not be applied here.
        address->sin_port = static_cast<in_port_t>(result->s_port);
    }
    return true;
}

int ConnectTcp(const char* host, const char* port, int stopFd, int timeoutMs) {
    sockaddr_in address;
    if (!ResolveAddress(host, port, &address, "tcp")) return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;

    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        // A fixed deadline on the steady clock: an interrupted poll goes round again with only the
        // time left, so signals cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) {
                close(fd);
                return -1;
            }
            pollfd fds[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
            int n = poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            // The stop is looked at before the connection, so an attempt that completes in the
            // same poll as a stop is still given up.
            if (n < 0 || (stopFd >= 0 && fds[1].revents)) {
                close(fd);
                return -1;
            }
            if (n == 0) continue;
            int error = 0;
            socklen_t len = sizeof error;
            // poll also reports the socket when the attempt has failed; SO_ERROR tells the two
            // apart, 0 meaning connected.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
                close(fd);
                return -1;
            }
            break;
        }
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int ListenTcp(const char* host, const char* port) {
    sockaddr_in address;
    if (!ResolveAddress(host, port, &address, "tcp")) return -1;
    // Non-blocking, so that accepting a peer that has gone since the socket became readable
    // returns at once instead of holding up the pump.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SocketError(1, true, nullptr, "socket call failed");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        SocketError(1, true, nullptr, "setsockopt failed");
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        SocketError(1, true, nullptr, "bind failed");
        close(fd);
        return -1;
    }
    if (listen(fd, 5) != 0) {
        SocketError(1, true, nullptr, "listen failed");
        close(fd);
        return -1;
    }
    return fd;
}

bool SetKeepAlive(int fd) {
    struct Option {
        int level;
        int name;
        const char* text;
        int value;
    };
    // A silent peer is given up after about 60 + 6 * 10 = 120 seconds, the same as the limit for
    // unacknowledged data. TCP_USER_TIMEOUT counts in milliseconds, hence 120 * 1000 = 120000.
    const Option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE", kKeepAliveIdleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL", kKeepAliveIntervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT", kKeepAliveProbes},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT", kUserTimeoutSeconds * 1000},
    };
    bool all = true;
    for (const Option& o : options) {
        if (setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) == 0) continue;
        int code = errno;
        theLog.WriteLine("Keep-alive: setsockopt %s=%d failed on socket %d (%d): %s", o.text,
                         o.value, fd, code, strerror(code));
        all = false;
    }
    return all;
}

// The result tells of the non-blocking switch alone: a failure of TCP_NODELAY or keep-alive leaves
// it true.
bool PrepareClientSocket(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetKeepAlive(fd);
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A socket bound to port 0 gets its port from the kernel; this tells which one.
int LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return -1;
    return ntohs(address.sin_port);
}

void CloseSocket(int fd) {
    if (fd >= 0) close(fd);
}
