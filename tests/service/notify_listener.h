#pragma once
// A fake notify socket: a datagram socket in a temporary folder, named by NOTIFY_SOCKET
// while the object lives, whose messages the test reads.
#include <string>

class NotifyListener {
  public:
    // abstract: bind in the abstract namespace ("@name") instead of a file.
    explicit NotifyListener(bool abstract = false);
    ~NotifyListener();

    const std::string& Address() const { return address_; }

    // The next message, or "" when none arrives within the time.
    std::string Next(int timeoutMs = 5000);
    // Reads messages until one has the line; false when none does within the time.
    bool WaitForLine(const std::string& line, int timeoutMs = 5000);

  private:
    int fd_ = -1;
    std::string dir_;
    std::string address_;
};

// True when the message holds the line (messages are "\n"-separated lines).
bool HasLine(const std::string& message, const std::string& line);
