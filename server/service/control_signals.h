#pragma once
// Service control codes arrive as signals: SIGTERM and SIGINT stop (1), SIGPWR shutdown (5),
// SIGUSR1 and SIGUSR2 user controls 128 and 129; SIGHUP is taken and ignored. The signals are
// blocked in every thread and read by one thread through a signalfd, so the control code is
// handled in ordinary code, never inside a signal handler.
#include <cstdint>
#include <functional>
#include <thread>

// Blocks the control signals in the calling thread; threads it starts afterwards inherit
// the mask. main calls it first, before any other thread exists.
void BlockControlSignals();

// The control code a signal carries, or 0 for a signal that carries none (SIGHUP).
uint32_t ControlCodeForSignal(int signo);

class ControlSignalThread {
  public:
    explicit ControlSignalThread(std::function<void(uint32_t code)> onControl);
    ~ControlSignalThread();
    ControlSignalThread(const ControlSignalThread&) = delete;
    ControlSignalThread& operator=(const ControlSignalThread&) = delete;

    // Blocks the control signals in the calling thread and starts reading them. False when
    // the descriptors or the thread cannot be created (errno tells why).
    bool Start();
    // Ends the thread and waits for it. A control being handled finishes first.
    void Stop();

  private:
    void Loop();

    std::function<void(uint32_t)> onControl_;
    int signalFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
};
