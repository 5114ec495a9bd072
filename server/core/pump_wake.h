#pragma once
// How other threads wake the client I/O pump, and how the pump goes to sleep.
//
// The pump is busy, woken or asleep. Wake marks it woken; only a pump that is asleep (in its
// wait on Fd()) costs the waker a write to the descriptor. The pump, before it sleeps, turns
// busy into asleep; when a wake came first it does not sleep at all, so no wake is missed
// whatever the order of the two.
#include <atomic>

class PumpWake {
  public:
    PumpWake();
    ~PumpWake();
    PumpWake(const PumpWake&) = delete;
    PumpWake& operator=(const PumpWake&) = delete;

    // Any thread.
    void Wake();

    // The pump. Start of a pass: true when a wake came since the last Begin.
    bool Begin();
    // A look while spinning: a wake is waiting.
    bool Woken() const { return state.load(std::memory_order_acquire) == kWoken; }
    // Before the pump waits on Fd(): false when a wake came meanwhile (then it must not wait).
    bool Sleep();
    // Empties the descriptor once the wait reported it readable.
    void Drain();
    // Readable after a Wake that found the pump asleep.
    int Fd() const { return fd; }

  private:
    enum { kBusy, kWoken, kAsleep };
    std::atomic<int> state{kBusy};
    int fd;
};

// The pump's wake (created on first use, lives to the end of the process).
PumpWake& ThePumpWake();
