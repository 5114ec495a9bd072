#include "core/heap_release.h"

#include <malloc.h>

namespace {

const auto kMinimumInterval = std::chrono::seconds(1);

// Buffers of this size and more are mapped on their own (a peer's message reaching its bound,
// large replies). Fixed, because otherwise the allocator raises this bound as it goes and a
// burst of long messages leaves the heap fragmented and the resident size high long after.
// (Lower bounds would map the parser's own per-message buffers too, at a cost on every
// message.)
const int kMapThreshold = 1024 * 1024;

// Free memory at the top of a heap that the allocator keeps instead of giving it back at
// once. Fixing the map bound by hand leaves this at its default of 128 KiB, below what one
// message's parse frees, so every message would shrink a thread's heap and the next one grow
// it again. Twice the map bound (what the allocator would choose itself) is above any
// message's working set, yet a heap whose top is freed after a burst still shrinks at once:
// the release below does not shrink the heaps of threads, it only gives back free memory
// inside them.
const int kTrimThreshold = 2 * kMapThreshold;

}  // namespace

void SetHeapPolicy() {
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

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
