/*
 * Loopback TCP client for messages that end in a zero byte, plus a small attribute lookup in
 * message text. Received bytes collect in buffer, and start marks the first one not yet handed
 * out, so one read may deliver several messages or only part of one. Receive waits, using Fill to
 * read and TakeMessage to cut; ReadAvailable does not wait and passes messages to a callback;
 * ReceiveBytes takes bytes without looking for terminators. All three consume the same buffer, so
 * what one leaves over the next one gets.
 */
#include "wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace bench {

Conn::~Conn() {
    Close();
}

// The source gives up its descriptor; otherwise its destructor would close the socket this object
// now uses.
Conn::Conn(Conn&& other) noexcept
    : fd(other.fd),
      closed(other.closed),
      buffer(std::move(other.buffer)),
      start(other.start),
      lastWaitNs(other.lastWaitNs) {
    other.fd = -1;
}

bool Conn::Connect(int port) {
    // Close leaves buffer, start and closed alone, so they are reset here; leftovers of an earlier
    // connection would otherwise be read as new data.
    Close();
    closed = false;
    buffer.clear();
    start = 0;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    int on = 1;
    // Small requests go out at once instead of waiting for earlier data to be acknowledged, which
    // would distort the round-trip times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

void Conn::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool Conn::SendRaw(const char* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE that ends the process.
        ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Conn::Send(std::string_view text) {
    std::string framed;
    framed.reserve(text.size() + 1);
    framed.append(text);
    framed.push_back('\0');
    return SendRaw(framed.data(), framed.size());
}

bool Conn::TakeMessage(std::string& message) {
    const char* begin = buffer.data() + start;
    const void* nul = memchr(begin, '\0', buffer.size() - start);
    if (!nul) return false;
    size_t length = static_cast<const char*>(nul) - begin;
    message.assign(begin, length);
    // With "ab\0cd\0" buffered, the first call returns ab and moves start to 3; the second returns
    // cd, reaches 6 and clears the buffer.
    start += length + 1;
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    }
    return true;
}

bool Conn::Fill(int timeoutMs) {
    if (fd < 0 || closed) return false;
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    if (start > 0 && start * 2 > buffer.size()) {
        buffer.erase(0, start);
        start = 0;
    }
    char chunk[65536];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        closed = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    return true;
}

bool Conn::Receive(std::string& message, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (TakeMessage(message)) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        // left is cut to whole milliseconds, so poll can give up just before the deadline; the
        // loop then goes round again unless the connection closed.
        if (!Fill(static_cast<int>(left.count())) && (closed || Clock::now() >= deadline))
            return false;
    }
}

void Conn::StampArrivals() {
    int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

bool Conn::ReadAvailable(const std::function<void(std::string_view)>& onMessage) {
    if (fd < 0 || closed) return false;
    char chunk[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{chunk, sizeof chunk};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // The stamp is on the system clock: compare it with that clock read now.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived, now;
        memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        clock_gettime(CLOCK_REALTIME, &now);
        // The seconds difference covers a nanosecond part that wrapped: from 10 s 999999000 ns to
        // 11 s 4000 ns is 1000000000 - 999995000 = 5000 ns.
        lastWaitNs = (now.tv_sec - arrived.tv_sec) * 1000000000LL + (now.tv_nsec - arrived.tv_nsec);
    }
    if (got == 0) {
        closed = true;
        return false;
    }
    buffer.append(chunk, static_cast<size_t>(got));
    for (;;) {
        const char* begin = buffer.data() + start;
        const void* nul = memchr(begin, '\0', buffer.size() - start);
        if (!nul) break;
        size_t length = static_cast<const char*>(nul) - begin;
        // The view points into buffer and is good only during the call.
        onMessage(std::string_view(begin, length));
        start += length + 1;
    }
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > 65536) {
        buffer.erase(0, start);
        start = 0;
    }
    return true;
}

bool Conn::ReceiveBytes(char* out, size_t length, int timeoutMs) {
    size_t done = 0;
    while (done < length) {
        if (start < buffer.size()) {
            size_t take = std::min(length - done, buffer.size() - start);
            memcpy(out + done, buffer.data() + start, take);
            done += take;
            start += take;
            if (start == buffer.size()) {
                buffer.clear();
                start = 0;
            }
            continue;
        }
        // The timeout applies to each wait, not to the whole length.
        if (!Fill(timeoutMs)) return false;
    }
    return true;
}

std::string_view AttributeOf(std::string_view message, std::string_view name) {
    // The leading space keeps Id from matching inside DeviceId='7'. A missing attribute and an
    // unclosed quote both give an empty view, as does an empty value.
    std::string key = " " + std::string(name) + "='";
    size_t at = message.find(key);
    if (at == std::string_view::npos) return {};
    at += key.size();
    size_t end = message.find('\'', at);
    if (end == std::string_view::npos) return {};
    return message.substr(at, end - at);
}

}  // namespace bench
