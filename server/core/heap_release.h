#pragma once
// Gives memory that the server has freed back to the system.
//
// The C library keeps freed memory for reuse: after a burst of long messages or many
// clients the resident size would stay at its peak for the life of the process. The pump
// notes each client it drops and each long message after which the parser was built anew; a
// thread of this object then releases what is free, at most once a second, so the pump never
// waits for the release (it takes some milliseconds).
//
// SetHeapPolicy keeps the allocator from giving memory back by itself as each message is
// freed: otherwise a steady stream of requests would map memory, touch it and give it back
// on every message (each give-back interrupts every core that runs a thread of the process
// to flush its address translations). Only more than a message's worth of free memory at the
// top of a heap goes back at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// The allocator's settings, set once at start before any thread exists: buffers of 1 MiB and
// more are mapped on their own and go back to the system when freed; the heaps keep up to
// 2 MiB free at their top.
void SetHeapPolicy();

class HeapRelease {
  public:
    HeapRelease();
    ~HeapRelease();
    HeapRelease(const HeapRelease&) = delete;
    HeapRelease& operator=(const HeapRelease&) = delete;

    // Something large may have been freed (a client was dropped, a long message handled).
    void Note();

  private:
    void Run();

    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;
    bool stopping = false;
    std::thread thread;
};
