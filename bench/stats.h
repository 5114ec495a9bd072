#pragma once
// Percentiles of latency samples.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

struct Percentiles {
    size_t samples = 0;
    double p50Us = 0, p99Us = 0, p999Us = 0, maxUs = 0;
};

// Nearest-rank percentiles of samples in nanoseconds, given in microseconds. Sorts samples.
Percentiles Summarize(std::vector<int64_t>& samplesNs);

}  // namespace bench
