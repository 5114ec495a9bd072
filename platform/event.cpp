/*
 * Implements an event as a non-blocking eventfd that counts as set while its counter is above
 * zero. Set adds one and a read clears the whole counter, so several Sets before a read merge into
 * one. Wait and WaitAny poll for readiness first and then, for auto-reset events, claim the event
 * by reading it.
 */
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline (timeoutMs < 0: for ever).
int Remaining(int timeoutMs, Clock::time_point start) {
    if (timeoutMs < 0) return -1;
    auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Clamped at 0, because poll would take a negative rest as waiting for ever.
    return spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
}

bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & POLLIN);
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual(manualReset) {
    // Reset and TryConsume rely on EFD_NONBLOCK: reading an unset event fails at once instead of
    // blocking.
    fd = eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("eventfd failed");
}

Event::~Event() {
    close(fd);
}

void Event::Set() {
    uint64_t one = 1;
    // Fails only when the counter would overflow, and then the event is set anyway.
    ssize_t rc = write(fd, &one, sizeof one);
    (void)rc;
}

void Event::Reset() {
    uint64_t value;
    ssize_t rc = read(fd, &value, sizeof value);
    (void)rc;
}

// Of several threads racing for one Set, a single read gets the eight bytes; the others fail and
// return false.
bool Event::TryConsume() {
    uint64_t value;
    return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

bool Event::IsSet() const {
    return Readable(fd, 0);
}

bool Event::Wait(int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        if (!Readable(fd, Remaining(timeoutMs, start))) return false;
        // Another waiter may take an auto-reset event between poll and read.
        if (manual || TryConsume()) return true;
        if (Remaining(timeoutMs, start) == 0) return false;
    }
}

int WaitAny(const std::vector<Event*>& events, int timeoutMs) {
    auto start = Clock::now();
    std::vector<pollfd> fds;
    for (Event* e : events) fds.push_back(pollfd{e->Fd(), POLLIN, 0});
    for (;;) {
        int rc = poll(fds.data(), fds.size(), Remaining(timeoutMs, start));
        if (rc < 0 && errno != EINTR) return -1;
        if (rc > 0) {
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                // Wait(0) claims an auto-reset event; if another thread took it first, the scan
                // goes on. When several are set, the lowest index that can be claimed wins.
                if (events[i]->ManualReset() || events[i]->Wait(0)) return static_cast<int>(i);
            }
        }
        if (Remaining(timeoutMs, start) == 0) return -1;
    }
}
