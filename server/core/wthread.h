#pragma once
// Named worker thread, built without running and started by Start. Other threads read its
// state word without a lock; Wait lets a thread block until the procedure has ended.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

enum ThreadState {
    THREAD_CREATED = 0,
    THREAD_RUNNING = 1,
    THREAD_FINISHED = 3,
    THREAD_DESTROYED = 4,
};

typedef unsigned (*ThreadProc)(void* arg);

class WThread {
  public:
    // The thread is created when Start is first called, or here when startNow is true.
    WThread(ThreadProc procedure, void* argument, bool startNow);
    WThread(const WThread&) = delete;
    WThread& operator=(const WThread&) = delete;
    // Neither stops nor waits for a running thread: a thread still running is detached.
    ~WThread();

    void SetName(const char* name);  // at most 31 characters are kept
    const char* GetName() const { return name; }

    // Starts the thread unless it has finished; a second Start on a running thread does
    // nothing. A thread that cannot be created leaves the state as it was (and is logged).
    void Start();
    // The same, handing the procedure this argument instead of the one given at
    // construction (a thread already started keeps its own).
    void Start(void* argument);

    int GetState() const { return state.load(); }
    // Set by the thread procedure itself (THREAD_FINISHED as its last action).
    void SetState(int newState);
    unsigned long GetThreadId() const { return threadId.load(); }

    // True once the procedure has returned (false for a thread never started).
    bool HasEnded() const;
    // Waits until the procedure has returned; false on time-out (timeoutMs < 0: no limit).
    // A thread that was never started is not waited for and gives true.
    bool Wait(int timeoutMs = -1);

  private:
    void StartWith(void* argument, bool replace);
    void Body();

    ThreadProc proc;
    void* arg;
    char name[32];
    std::atomic<int> state{THREAD_CREATED};
    std::atomic<unsigned long> threadId{0};
    std::thread thread;
    mutable std::mutex mtx;  // guards started, ended and thread creation
    std::condition_variable cv;
    bool started = false;
    bool ended = false;
};
