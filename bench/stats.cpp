/*
 * Sorts latency samples once and reads nearest-rank percentiles from the sorted vector, converting
 * nanoseconds to microseconds.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

namespace bench {

namespace {
double Rank(const std::vector<int64_t>& sorted, double fraction) {
    // The rank counts from 1: 0.999 of 500 samples is 499.5, rounded up to 500, the largest.
    size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}
}  // namespace

Percentiles Summarize(std::vector<int64_t>& samplesNs) {
    Percentiles p;
    p.samples = samplesNs.size();
    // Rank needs at least one sample; an empty vector gives zeros.
    if (samplesNs.empty()) return p;
    std::sort(samplesNs.begin(), samplesNs.end());
    p.p50Us = Rank(samplesNs, 0.50);
    p.p99Us = Rank(samplesNs, 0.99);
    p.p999Us = Rank(samplesNs, 0.999);
    p.maxUs = static_cast<double>(samplesNs.back()) / 1000.0;
    return p;
}

}  // namespace bench
