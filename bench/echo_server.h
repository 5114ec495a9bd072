#pragma once
// A plain TCP echo server on 127.0.0.1: the transport floor the device server is compared
// with. Every connection gets a thread that sends back whatever it reads.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

class EchoServer {
  public:
    EchoServer() = default;
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    // Listens on a port the system picks; false when it cannot.
    bool Start();
    int Port() const { return port; }
    void Stop();

  private:
    void AcceptLoop();
    static void Serve(int fd);

    int listenFd = -1;
    int port = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex lock;
    std::vector<int> connections;
    std::vector<std::thread> servers;
};

}  // namespace bench
