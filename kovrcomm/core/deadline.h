#pragma once
// A time limit measured on the monotonic clock from its start, and a bounded poll on one
// descriptor.
#include <chrono>

namespace kovr {

class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds limit)
        : m_end(std::chrono::steady_clock::now() + limit) {}
    bool Passed() const { return std::chrono::steady_clock::now() >= m_end; }
    // Milliseconds left, rounded up, 0 once passed.
    int RemainingMs() const;

  private:
    std::chrono::steady_clock::time_point m_end;
};

// Waits until fd shows one of the events or the deadline passes: > 0 ready, 0 the limit
// passed, < 0 poll failed. Interrupted waits go on.
int WaitReady(int fd, short events, const Deadline& deadline);

}  // namespace kovr
