/*
 * Runs one procedure on its own thread, at most once per object: StartWith creates the thread,
 * Body calls the procedure and then marks its end, and Wait blocks on that mark. Two records are
 * kept of this. The atomic state can be read at any moment, while started and ended change under
 * mtx and decide creation, waiting and how the destructor lets go of the thread.
 */
#include "core/wthread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "log/log_file.h"

WThread::WThread(ThreadProc procedure, void* argument, bool startNow)
    : proc(procedure), arg(argument) {
    name[0] = '\0';
    if (startNow) Start();
}

WThread::~WThread() {
    state.store(THREAD_DESTROYED);
    std::unique_lock<std::mutex> g(mtx);
    if (!thread.joinable()) return;
    // Body sets ended as its last work under mtx, so this join waits only for the thread's exit.
    if (ended) {
        g.unlock();
        thread.join();
    } else {
        thread.detach();
    }
}

void WThread::SetName(const char* text) {
    if (!text) text = "";
    size_t n = strnlen(text, sizeof name - 1);
    memcpy(name, text, n);
    name[n] = '\0';
}

void WThread::Start() {
    StartWith(nullptr, false);
}

void WThread::Start(void* argument) {
    StartWith(argument, true);
}

void WThread::StartWith(void* argument, bool replace) {
    int s = state.load();
    if (s == THREAD_FINISHED || s == THREAD_DESTROYED) return;
    std::lock_guard<std::mutex> g(mtx);
    if (started) return;  // already running: nothing to resume
    if (replace) arg = argument;
    try {
        thread = std::thread(&WThread::Body, this);
    } catch (const std::system_error& e) {
        int code = e.code().value();
        theLog.WriteLine("ResumeThread failed with error %d: %s", code, strerror(code));
        return;
    }
    started = true;
    // The new thread may already have set THREAD_FINISHED; swapping only from THREAD_CREATED keeps
    // THREAD_RUNNING from overwriting it.
    int expected = THREAD_CREATED;
    state.compare_exchange_strong(expected, THREAD_RUNNING);
}

void WThread::SetState(int newState) {
    int s = state.load();
    if (s == THREAD_DESTROYED) return;
    state.store(newState);
}

void WThread::Body() {
    threadId.store(static_cast<unsigned long>(syscall(SYS_gettid)));
    if (name[0]) {
        char shortName[16];
        // Linux takes at most 15 characters plus the NUL and rejects a longer thread name
        // outright.
        snprintf(shortName, sizeof shortName, "%.15s", name);
        pthread_setname_np(pthread_self(), shortName);
    }
    proc(arg);
    // Comes before ended is set, so a caller that Wait releases already reads THREAD_FINISHED.
    SetState(THREAD_FINISHED);
    std::lock_guard<std::mutex> g(mtx);
    ended = true;
    cv.notify_all();
}

bool WThread::HasEnded() const {
    std::lock_guard<std::mutex> g(mtx);
    return ended;
}

bool WThread::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> g(mtx);
    if (!started) return true;
    if (timeoutMs < 0) {
        cv.wait(g, [this] { return ended; });
        return true;
    }
    return cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return ended; });
}
