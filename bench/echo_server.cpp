/*
 * Sends received bytes back over loopback TCP, with one accepting thread and one blocking thread
 * per connection. Start binds and spawns the acceptor, which records each socket and its thread
 * under the lock; Stop, also run by the destructor, takes them down in order. An object serves
 * only once, as the stopping flag is never cleared.
 */
#include "echo_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cpus.h"

namespace bench {

EchoServer::~EchoServer() {
    Stop();
}

bool EchoServer::Start() {
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd, 16) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] {
        OnServerCpus place;  // and so do the connections' threads it starts
        AcceptLoop();
    });
    return true;
}

void EchoServer::AcceptLoop() {
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // The 50 ms limit lets the loop notice stopping even when nobody connects.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> g(lock);
        connections.push_back(fd);
        servers.emplace_back(Serve, fd);
    }
}

void EchoServer::Serve(int fd) {
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = send(fd, buffer + done, n - done, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += w;
        }
    }
}

void EchoServer::Stop() {
    if (stopping.exchange(true)) return;
    // With the acceptor joined first, neither list can grow during the steps below.
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard<std::mutex> g(lock);
        // Shutdown wakes a thread blocked in recv or send; the descriptors are closed only after
        // the joins, so no thread can use a number the system has reused.
        for (int fd : connections) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : servers) t.join();
    for (int fd : connections) close(fd);
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
}

}  // namespace bench
