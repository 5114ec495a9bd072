#pragma once
// The load generator's side of the wire: loopback TCP connections carrying NUL-terminated
// messages, and the clock every measurement reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bench {

using Clock = std::chrono::steady_clock;

// Now on the monotonic clock, in nanoseconds (the clock the scripted plug-in stamps events
// with).
inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// A blocking TCP connection to 127.0.0.1 with TCP_NODELAY.
class Conn {
  public:
    Conn() = default;
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    Conn(Conn&& other) noexcept;

    bool Connect(int port);
    void Close();
    int Fd() const { return fd; }
    bool Open() const { return fd >= 0 && !closed; }

    // The text and its NUL.
    bool Send(std::string_view text);
    // Bytes as given, all of them.
    bool SendRaw(const char* data, size_t length);

    // From now on the kernel stamps each arrival, and ReadAvailable tells how long the bytes
    // it read had waited in the socket: what the load generator's own wait to run adds to a
    // round trip.
    void StampArrivals();
    // Nanoseconds between the arrival of the bytes of the last ReadAvailable and the read; 0
    // unless arrivals are stamped.
    int64_t LastWaitNs() const { return lastWaitNs; }

    // The next whole message (without its NUL); false on time-out or when the peer closed.
    bool Receive(std::string& message, int timeoutMs);
    // One non-blocking read of what has arrived; every whole message goes to onMessage.
    // False once the peer has closed the connection or the read failed.
    bool ReadAvailable(const std::function<void(std::string_view)>& onMessage);
    // Exactly length bytes (the echo floor).
    bool ReceiveBytes(char* out, size_t length, int timeoutMs);

  private:
    bool Fill(int timeoutMs);
    bool TakeMessage(std::string& message);

    int fd = -1;
    bool closed = false;
    std::string buffer;  // received bytes not handed out yet, from offset start
    size_t start = 0;
    int64_t lastWaitNs = 0;
};

// The value of attribute name='...' in a message, or empty.
std::string_view AttributeOf(std::string_view message, std::string_view name);

}  // namespace bench
