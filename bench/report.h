#pragma once
// One table of results: printed, written as CSV and drawn as a PNG with gnuplot.
#include <string>
#include <vector>

#include "stats.h"

namespace bench {

enum class Kind { Latency, Throughput, Memory, Cpu, CpuTime };
enum class Verdict { None, Met, Missed };

struct Row {
    std::string id;     // "1", "2", "3a", ...
    std::string label;  // a word or two naming the row on the plot's axis ("floor", ...)
    std::string name;   // what was measured
    Kind kind = Kind::Latency;
    Percentiles latency;  // Kind::Latency
    double value = 0;     // requests per second (Throughput), MiB (Memory), % of one core (Cpu),
                          // milliseconds of CPU time (CpuTime)
    double ratioP50 = 0, ratioP99 = 0;  // to the floor's p50 and p99 (latency rows)
    std::string goal;                   // the goal as text, "-" when none
    Verdict verdict = Verdict::None;
    std::string note;
};

// A latency row summarising the samples (nanoseconds; sorted in place).
Row LatencyRow(const std::string& id, const std::string& label, const std::string& name,
               std::vector<int64_t>& samplesNs, const std::string& goal);

struct Scenario;

// Fills the floor ratios of every latency row from the row with id "1".
void AddFloorRatios(std::vector<Row>& rows);
void PrintTable(const std::vector<Row>& rows);
// results.csv in the folder.
bool WriteCsv(const std::vector<Row>& rows, const std::string& folder);
// latency.png in the folder when gnuplot is installed: the percentiles of every latency row
// and, below them, their ratios to the floor. Says what it did.
std::string WritePlot(const std::vector<Row>& rows, const std::string& folder);

}  // namespace bench
