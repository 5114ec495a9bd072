/*
 * Binds a datagram socket, publishes its address in NOTIFY_SOCKET and hands the messages received
 * to the test one at a time. Next takes one message off the socket; WaitForLine calls it until
 * HasLine finds the wanted line, and the messages it passes over are gone. The variable belongs to
 * the whole process, so listeners must not overlap.
 */
#include "notify_listener.h"

#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

NotifyListener::NotifyListener(bool abstract) {
    char dir[] = "/tmp/velt-notify-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dir;
    // "/tmp/velt-notify-Ab12Cd" becomes "@velt-notify-Ab12Cd"; the unique folder name keeps the
    // abstract name unique too.
    address_ = abstract ? "@" + dir_.substr(5) : dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, address_.data(), address_.size());
    if (abstract) addr.sun_path[0] = 0;
    // The length stops at the name's last byte: in an abstract address trailing zeros would count
    // as part of the name.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("bind");
    setenv("NOTIFY_SOCKET", address_.c_str(), 1);
}

NotifyListener::~NotifyListener() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    if (address_[0] == '/') unlink(address_.c_str());
    // rmdir removes only an empty folder, so the socket file has to go first.
    rmdir(dir_.c_str());
}

std::string NotifyListener::Next(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return "";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool NotifyListener::WaitForLine(const std::string& line, int timeoutMs) {
    // One deadline for all messages together, so a stream of other messages cannot prolong the
    // wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        std::string message = Next(static_cast<int>(left));
        if (message.empty()) return false;
        if (HasLine(message, line)) return true;
    }
}

bool HasLine(const std::string& message, const std::string& line) {
    std::istringstream in(message);
    std::string l;
    while (std::getline(in, l)) {
        // Whole lines are compared: "STATUS=Stopped" does not match "STATUS=Stopped after a
        // failure".
        if (l == line) return true;
    }
    return false;
}
