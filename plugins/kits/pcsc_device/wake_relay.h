#pragma once
// A small thread that runs one action each time it is signalled, so that a thread which
// must not block (the server's, raising a device's wake hook) can have a call made that
// may block: Signal returns at once. Signals that come while the action runs are folded
// into one more run.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class WakeRelay {
  public:
    explicit WakeRelay(std::function<void()> action);
    WakeRelay(const WakeRelay&) = delete;
    WakeRelay& operator=(const WakeRelay&) = delete;
    // Stop.
    ~WakeRelay();

    // Any thread; never blocks on the action.
    void Signal();
    // Ends the thread after the run under way, if any; no run starts afterwards. Waits for it.
    void Stop();

  private:
    void Run();

    std::function<void()> action;
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
    std::thread thread;
};
