/*
 * Turns measured rows into results: a text table on stdout, a CSV file and a gnuplot picture.
 * Latency samples go through Summarize into a row, and AddFloorRatios then needs the complete
 * list, because it compares the latency rows with the one whose id is "1". The writers only read
 * the rows, so ratios not filled before them come out as 0. A row's kind decides whether its
 * percentiles or its single value is shown, and with which unit.
 */
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace bench {

namespace {

const char* VerdictText(Verdict v) {
    switch (v) {
        case Verdict::Met:
            return "met";
        case Verdict::Missed:
            return "MISSED";
        default:
            return "-";
    }
}

std::string Fixed(double v, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Quotes every field and doubles the quotes inside it, so commas and line breaks in a name or note
// stay within one column: a"b becomes "a""b".
std::string CsvField(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

const char* Unit(Kind kind) {
    switch (kind) {
        case Kind::Throughput:
            return "req/s";
        case Kind::Memory:
            return "MiB";
        case Kind::Cpu:
            return "% of a core";
        case Kind::CpuTime:
            return "ms";
        default:
            return "us";
    }
}

std::string ValueText(const Row& r) {
    // Throughput gets no decimals, Cpu two and the rest one, so 61234.6 prints as "61235 req/s"
    // and a Memory value of 12.34 as "12.3 MiB".
    int decimals = r.kind == Kind::Throughput ? 0 : r.kind == Kind::Cpu ? 2 : 1;
    return Fixed(r.value, decimals) + " " + Unit(r.kind);
}

// Axis text of a row: its id and its label, e.g. "2 Invoke".
std::string AxisLabel(const Row& r) {
    // Without a label the first 12 characters of the name stand in; substr takes a shorter name
    // whole.
    std::string text = r.id + " " + (r.label.empty() ? r.name.substr(0, 12) : r.label);
    std::string quoted;
    // The label is written between double quotes so that gnuplot reads it as one column despite
    // its space; a double quote inside would end it early.
    for (char c : text) quoted += c == '"' ? '\'' : c;
    return "\"" + quoted + "\"";
}

}  // namespace

Row LatencyRow(const std::string& id, const std::string& label, const std::string& name,
               std::vector<int64_t>& samplesNs, const std::string& goal) {
    Row r;
    r.id = id;
    r.label = label;
    r.name = name;
    // Summarize sorts the caller's vector, so anything that pairs samples by position must be
    // worked out before this call.
    r.latency = Summarize(samplesNs);
    r.goal = goal;
    return r;
}

void AddFloorRatios(std::vector<Row>& rows) {
    // Points into rows, which stays valid because nothing is added below. If several rows qualify,
    // the last one is the floor.
    const Row* floor = nullptr;
    for (const Row& r : rows)
        if (r.id == "1" && r.kind == Kind::Latency && r.latency.samples > 0) floor = &r;
    if (!floor) return;
    for (Row& r : rows) {
        // Rows without samples keep their ratios. The floor row is divided by itself and gets 1.
        if (r.kind != Kind::Latency || r.latency.samples == 0) continue;
        r.ratioP50 = r.latency.p50Us / floor->latency.p50Us;
        r.ratioP99 = r.latency.p99Us / floor->latency.p99Us;
    }
}

void PrintTable(const std::vector<Row>& rows) {
    printf("\n%-4s %-58s %10s %10s %10s %8s %8s  %-28s %s\n", "row", "measure", "p50 us", "p99 us",
           "p99.9 us", "p50/flr", "p99/flr", "goal", "result");
    printf("%s\n", std::string(150, '-').c_str());
    for (const Row& r : rows) {
        if (r.kind == Kind::Latency) {
            printf("%-4s %-58s %10.1f %10.1f %10.1f %8.2f %8.2f  %-28s %s\n", r.id.c_str(),
                   r.name.c_str(), r.latency.p50Us, r.latency.p99Us, r.latency.p999Us, r.ratioP50,
                   r.ratioP99, r.goal.c_str(), VerdictText(r.verdict));
        } else {
            // 32 characters span the three percentile columns, 3 x 10 plus two spaces, which keeps
            // goal and result aligned with the latency rows.
            std::string value = ValueText(r);
            printf("%-4s %-58s %32s %8s %8s  %-28s %s\n", r.id.c_str(), r.name.c_str(),
                   value.c_str(), "", "", r.goal.c_str(), VerdictText(r.verdict));
        }
        if (!r.note.empty()) printf("     %s\n", r.note.c_str());
    }
    printf("\n");
    fflush(stdout);
}

bool WriteCsv(const std::vector<Row>& rows, const std::string& folder) {
    std::ofstream out(folder + "/results.csv");
    if (!out) return false;
    out << "row,measure,samples,p50_us,p99_us,p99_9_us,max_us,p50_to_floor,p99_to_floor,"
           "value,unit,goal,result,note\n";
    for (const Row& r : rows) {
        bool latency = r.kind == Kind::Latency;
        out << r.id << "," << CsvField(r.name) << "," << (latency ? r.latency.samples : 0) << ",";
        // Both branches must fill the eight columns from p50_us to unit: latency rows leave value
        // and unit empty, the others leave the six before them empty.
        if (latency)
            out << Fixed(r.latency.p50Us, 2) << "," << Fixed(r.latency.p99Us, 2) << ","
                << Fixed(r.latency.p999Us, 2) << "," << Fixed(r.latency.maxUs, 2) << ","
                << Fixed(r.ratioP50, 3) << "," << Fixed(r.ratioP99, 3) << ",,";
        else
            out << ",,,,,," << Fixed(r.value, r.kind == Kind::Cpu ? 2 : 1) << "," << Unit(r.kind);
        out << "," << CsvField(r.goal) << "," << VerdictText(r.verdict) << "," << CsvField(r.note)
            << "\n";
    }
    return static_cast<bool>(out);
}

std::string WritePlot(const std::vector<Row>& rows, const std::string& folder) {
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        return "no plot: gnuplot is not installed";
    bool any = false;
    for (const Row& r : rows) any = any || (r.kind == Kind::Latency && r.latency.samples > 0);
    if (!any) return "no plot: no latency row";
    std::string data = folder + "/latency.dat";
    {
        // The inner block closes the file, which flushes it before gnuplot reads it.
        std::ofstream out(data);
        out << "# label p50_us p99_us p99_9_us p50_to_floor p99_to_floor\n";
        for (const Row& r : rows)
            if (r.kind == Kind::Latency && r.latency.samples > 0)
                out << AxisLabel(r) << " " << r.latency.p50Us << " " << r.latency.p99Us << " "
                    << r.latency.p999Us << " " << r.ratioP50 << " " << r.ratioP99 << "\n";
    }
    std::string script = folder + "/latency.gp";
    {
        // Above: the percentiles in microseconds; below: the same rows as multiples of the
        // floor measured in the same run (1 = as fast as a plain TCP echo).
        std::ofstream out(script);
        // xtic(1) takes the axis text from the first column, and '' reuses the data file named
        // before it. The log scale set for the upper plot still holds for the lower one, so its
        // range has to start above zero.
        out << "set terminal pngcairo size 1200,900 noenhanced\n"
               "set output '"
            << folder
            << "/latency.png'\n"
               "set multiplot layout 2,1\n"
               "set style data histograms\n"
               "set style histogram clustered gap 1\n"
               "set style fill solid 0.8 border -1\n"
               "set key top left\n"
               "set grid ytics\n"
               "set xtics rotate by -20\n"
               "set title 'Latency percentiles by row (microseconds, log scale)'\n"
               "set logscale y\n"
               "set ylabel 'microseconds'\n"
               "plot '"
            << data
            << "' using 2:xtic(1) title 'p50', '' using 3 title 'p99', '' using 4 title "
               "'p99.9'\n"
               "set title 'The same rows as a ratio to the floor of this run (log scale)'\n"
               "set ylabel 'x floor'\n"
               "set yrange [0.5:*]\n"
               "plot '"
            << data
            << "' using 5:xtic(1) title 'p50 / floor p50', '' using 6 title 'p99 / floor p99'\n"
               "unset multiplot\n";
    }
    if (system(("gnuplot '" + script + "' 2>/dev/null").c_str()) != 0) return "gnuplot failed";
    return "plot in " + folder + "/latency.png";
}

}  // namespace bench
