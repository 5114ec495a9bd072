#pragma once
// How a device's faults reach the trace log without flooding it: a fault is written when it
// first happens; the same fault happening again is written at most once a second, with the
// number of times it has happened in a row.
#include <chrono>
#include <string>

class FaultLog {
  public:
    using Clock = std::chrono::steady_clock;

    // The line to write for the fault described by text at the time now, or "" when this
    // repeat is only counted. A different text starts a new count.
    std::string Note(const std::string& text, Clock::time_point now);

  private:
    std::string last;
    unsigned long count = 0;
    Clock::time_point lastWritten;
};
