#include "core/heap_release.h"

#include <malloc.h>

namespace {

const auto kMinimumInterval = std::chrono::seconds(1);

}  // namespace

HeapRelease::HeapRelease() : thread(&HeapRelease::Run, this) {}

HeapRelease::~HeapRelease() {
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void HeapRelease::Note() {
    {
        std::lock_guard<std::mutex> g(lock);
        if (pending) return;
        pending = true;
    }
    wake.notify_one();
}

void HeapRelease::Run() {
    std::unique_lock<std::mutex> g(lock);
    while (true) {
        wake.wait(g, [this] { return pending || stopping; });
        if (stopping) return;
        pending = false;
        g.unlock();
        malloc_trim(0);
        g.lock();
        // Drops noted meanwhile wait for the next turn.
        wake.wait_for(g, kMinimumInterval, [this] { return stopping; });
    }
}
