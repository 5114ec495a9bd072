/*
 * Shortens durations by the factor in VELT_TIME_SCALE, which is read once, at first use; unusable
 * values mean 1.0.
 */
#include "velt/time_scale.h"

#include <cstdlib>

double ParseTimeScale(const char* text) {
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = strtod(text, &end);
    // Written as !(v > 0.0) so that NaN is refused too.
    if (end == text || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
    return v;
}

double TimeScale() {
    static const double scale = ParseTimeScale(getenv("VELT_TIME_SCALE"));
    return scale;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds full) {
    auto ms = static_cast<long long>(static_cast<double>(full.count()) * TimeScale());
    // At 0.25, 2 ms becomes 0.5, is cut to 0 and raised to 1.
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

int ScaledMs(int ms) {
    return static_cast<int>(Scaled(std::chrono::milliseconds(ms)).count());
}
