/*
 * Waits against a monotonic deadline, pausing again for whatever is left when Pause returns early.
 */
#include "pacing.h"

#include <chrono>

#include "driver_skeleton.h"

bool PaceOperation(CDriverSkeleton& driver, int ms, bool endOnCancel) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (driver.bStop || (endOnCancel && driver.bCancelCommand)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return true;
        // The cast drops fractions, so 5.7 ms left pauses for 6 ms, not 5.
        driver.Pause(static_cast<int>(left.count()) + 1);
    }
}
