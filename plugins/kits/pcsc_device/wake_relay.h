#pragma once
// A small thread that runs one action each time it is signalled, so that a thread which
// must not block (the server's, raising a device's wake hook) can have a call made that
// may block: Signal returns at once. Signals that come while the action runs are folded
// into one more run.
#include <functional>
#include <memory>
#include <thread>

namespace pcsc_device {

class WakeRelay {
  public:
    explicit WakeRelay(std::function<void()> action);
    WakeRelay(const WakeRelay&) = delete;
    WakeRelay& operator=(const WakeRelay&) = delete;
    // Stop(kStopWaitMs).
    ~WakeRelay();

    static constexpr int kStopWaitMs = 2000;

    // Any thread; never blocks on the action.
    void Signal();
    // Ends the thread after the run under way, if any; no run starts afterwards. Waits up
    // to waitMs for it. True when it has ended. When it is still inside its action (a call
    // that does not come back), it is left running on its own and this library stays
    // loaded for good: what the action uses must then never be freed. Once stopped, later
    // calls give the same answer at once.
    bool Stop(int waitMs = kStopWaitMs);

    // The thread's own state (it outlives the relay when the thread is left running).
    struct Shared;

  private:
    std::shared_ptr<Shared> shared;
    std::thread thread;
    bool leftRunning = false;
};

}  // namespace pcsc_device
