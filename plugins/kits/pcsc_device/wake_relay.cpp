/*
 * Runs one action on a thread of its own each time it is signalled, so the signalling thread never
 * waits for the action. Signal and Stop only set flags under the lock, and Run acts on them. The
 * state is shared by pointer because a thread left behind by Stop still needs it.
 */
#include "wake_relay.h"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pcsc_device {

// What the thread uses: it outlives the relay when the thread is left running.
struct WakeRelay::Shared {
    std::function<void()> action;
    std::mutex lock;
    std::condition_variable changed;
    bool pending = false;
    bool stopping = false;
    bool ended = false;
};

namespace {

// Keeps the library that holds this code mapped for the rest of the process.
void PinThisLibrary() {
    Dl_info info;
    // RTLD_NOLOAD loads nothing new; it only adds the no-unload flag to the library already
    // mapped.
    if (dladdr(reinterpret_cast<const void*>(&PinThisLibrary), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void Run(std::shared_ptr<WakeRelay::Shared> shared) {
    std::unique_lock<std::mutex> hold(shared->lock);
    for (;;) {
        shared->changed.wait(hold, [&] { return shared->pending || shared->stopping; });
        // Stopping wins over a pending signal, which is then dropped.
        if (shared->stopping) break;
        // Cleared before the action, so a signal during it causes another run, while several
        // earlier ones merge into one.
        shared->pending = false;
        hold.unlock();
        shared->action();
        hold.lock();
    }
    shared->ended = true;
    shared->changed.notify_all();
}

}  // namespace

WakeRelay::WakeRelay(std::function<void()> action) : shared(std::make_shared<Shared>()) {
    shared->action = std::move(action);
    thread = std::thread(Run, shared);
}

WakeRelay::~WakeRelay() {
    Stop();
}

void WakeRelay::Signal() {
    {
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->pending = true;
    }
    shared->changed.notify_all();
}

bool WakeRelay::Stop(int waitMs) {
    // A repeated call returns the first call's outcome.
    if (!thread.joinable()) return !leftRunning;
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->stopping = true;
    shared->changed.notify_all();
    const bool ended = shared->changed.wait_for(hold, std::chrono::milliseconds(waitMs),
                                                [&] { return shared->ended; });
    hold.unlock();
    if (ended) {
        thread.join();
        return true;
    }
    // Pinned before detaching, since the thread still runs this library's code.
    PinThisLibrary();
    thread.detach();
    leftRunning = true;
    return false;
}

}  // namespace pcsc_device
