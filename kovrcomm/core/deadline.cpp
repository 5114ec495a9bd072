/*
 * Turns a fixed end time into poll timeouts, so an interrupted or early wake-up resumes with only
 * the time left.
 */
#include "deadline.h"

#include <poll.h>

#include <cerrno>

namespace kovr {

int Deadline::RemainingMs() const {
    auto left = m_end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounding up makes 0.4 ms a 1 ms poll; truncation to 0 would make WaitReady spin.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

int WaitReady(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, deadline.RemainingMs());
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && !deadline.Passed()) continue;
        return r;
    }
}

}  // namespace kovr
