// velt_bench: measures the device server against a plain TCP echo floor on 127.0.0.1 and
// prints one table (also written as results.csv, and as latency.png when gnuplot is there).
//
//   velt_bench [--short] [--no-trace-log] [--out FOLDER] [--only STEP,...]
//              [--server-cpus LIST]
//
// STEP is one of floor, invoke, folium, events, throughput, memory, slow, idle, long, big (default:
// all, in order; slow compares with invoke).
//
// --short runs every row for a few seconds only (the form CI runs): it fails when a run is
// broken (no answer, a wrong or missing answer, a lost event), never on a time figure.
// --server-cpus runs the device server and the echo server on the CPUs of LIST ("2,3",
// "2-3"), apart from the load generator, which stays on the CPUs velt_bench was given.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpus.h"
#include "report.h"
#include "scenarios.h"

namespace {

void Usage() {
    fprintf(stderr,
            "usage: velt_bench [--short] [--no-trace-log] [--out FOLDER] [--only STEP,...]\n"
            "                  [--server-cpus LIST]\n"
            "steps: floor, invoke, folium, events, throughput, memory, slow, idle, long, big\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options;
    std::string out = "bench-results";
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--short")) {
            options.shortRun = true;
        } else if (!strcmp(argv[i], "--no-trace-log")) {
            options.traceLog = false;
        } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
            only = "," + std::string(argv[++i]) + ",";
        } else if (!strcmp(argv[i], "--out") && i + 1 < argc) {
            out = argv[++i];
        } else if (!strcmp(argv[i], "--server-cpus") && i + 1 < argc) {
            if (!bench::SetServerCpus(argv[++i])) {
                fprintf(stderr, "velt_bench: not a CPU list: %s\n", argv[i]);
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    mkdir(out.c_str(), 0755);

    using Step = bool (*)(const bench::Options&, std::vector<bench::Row>&, std::string&);
    const std::pair<const char*, Step> steps[] = {
        {"floor", bench::RunFloor},           {"invoke", bench::RunInvoke},
        {"folium", bench::RunFolium},         {"events", bench::RunEvents},
        {"throughput", bench::RunThroughput}, {"memory", bench::RunMemory},
        {"slow", bench::RunSlowClient},       {"idle", bench::RunIdle},
        {"long", bench::RunLongMessages},     {"big", bench::RunBigReply},
    };
    std::vector<bench::Row> rows;
    bool broken = false;
    for (const auto& [name, step] : steps) {
        if (!only.empty() && only.find("," + std::string(name) + ",") == std::string::npos)
            continue;
        fprintf(stderr, "velt_bench: %s...\n", name);
        std::string error;
        if (!step(options, rows, error)) {
            fprintf(stderr, "velt_bench: %s: broken run: %s\n", name, error.c_str());
            broken = true;
        }
    }
    bench::AddFloorRatios(rows);
    for (bench::Row& r : rows) {
        // The Invoke goals have a part relative to the floor, known only now.
        if (r.id == "2" && r.ratioP50 > 0)
            r.verdict = (r.ratioP50 <= 2 && r.latency.p99Us <= 500) ? bench::Verdict::Met
                                                                    : bench::Verdict::Missed;
        if (r.id == "2b" && r.ratioP50 > 0)
            r.verdict = r.ratioP50 <= 3 ? bench::Verdict::Met : bench::Verdict::Missed;
    }
    printf("VELTDriver benchmark (%s form, trace log %s)\n", options.shortRun ? "short" : "full",
           options.traceLog ? "on" : "off");
    bench::PrintTable(rows);
    if (!bench::WriteCsv(rows, out)) fprintf(stderr, "velt_bench: cannot write %s\n", out.c_str());
    std::string plot = bench::WritePlot(rows, out);
    printf("Wrote %s/results.csv; %s\n", out.c_str(), plot.c_str());
    if (broken) printf("BROKEN RUN: see the messages above\n");
    return broken ? 1 : 0;
}
