#include "wake_relay.h"

WakeRelay::WakeRelay(std::function<void()> what) : action(std::move(what)) {
    thread = std::thread(&WakeRelay::Run, this);
}

WakeRelay::~WakeRelay() {
    Stop();
}

void WakeRelay::Signal() {
    {
        std::lock_guard<std::mutex> hold(lock);
        pending = true;
    }
    wake.notify_one();
}

void WakeRelay::Stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void WakeRelay::Run() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [this] { return pending || stopping; });
        if (stopping) return;
        pending = false;
        hold.unlock();
        action();
        hold.lock();
    }
}
