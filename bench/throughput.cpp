// Row 4: "Status" requests answered per second by the one I/O pump, from 1 and from 100
// clients, each keeping 8 requests in flight.
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

const int kInFlight = 8;

// Measures one row: fetches a reference answer, sends each client's first batch, then lets Serve
// call onMessage for the answers until the window has closed.
bool RunThroughputRow(const Options& o, DeviceServer& server, int clients, std::vector<Row>& rows,
                      std::string& error) {
    std::string status = "<Status DeviceId='" + std::to_string(server.Id("Stat1")) + "'/>";
    std::vector<Conn> conns;
    if (!ConnectAll(conns, clients, server.Port(), error)) return false;
    // The first answer becomes the reference: onMessage demands the same bytes from each later
    // one, so a wrong reply is reported as an error instead of being counted.
    std::string expected;
    if (!conns[0].Send(status) || !conns[0].Receive(expected, 10000) ||
        expected.find("<Status ") == std::string::npos ||
        expected.find("ErrorCode='0'") == std::string::npos) {
        error = "Status answered " + expected;
        return false;
    }
    // Sent once per client; after that every correct answer triggers one new request, which keeps
    // the number in flight at 8.
    std::string batch;
    for (int k = 0; k < kInFlight; ++k) batch += status + std::string(1, '\0');

    // The window opens with the first answer after the warm-up and closes with the first
    // answer measureMs later, so a slow server (a sanitizer build) still gives a figure.
    const int warmupMs = o.shortRun ? 200 : 1000;
    const int measureMs = o.shortRun ? 500 : 5000;
    const int64_t warmupEnd = NowNs() + int64_t(warmupMs) * 1000000;
    // 0 means not set yet. They are atomic because onMessage can run on several threads.
    std::atomic<int64_t> opened{0}, closed{0};
    std::vector<long> answered(clients, 0);
    std::atomic<bool> stop{false};
    for (Conn& c : conns)
        if (!c.SendRaw(batch.data(), batch.size())) {
            error = "cannot send";
            return false;
        }
    auto onMessage = [&](size_t i, std::string_view m, std::string& why) {
        int64_t now = NowNs();
        if (m != expected) {
            why = "Status answered " + std::string(m);
            return false;
        }
        if (now >= warmupEnd) {
            int64_t start = 0;
            // Only the first swap from 0 succeeds, so one answer opens the window; the reload
            // gives the others its time.
            opened.compare_exchange_strong(start, now);
            start = opened.load();
            if (now >= start + int64_t(measureMs) * 1000000) {
                int64_t none = 0;
                closed.compare_exchange_strong(none, now);
                stop = true;
            } else if (now > start) {
                // Answers that open or close the window are not counted, only those between them.
                ++answered[i];
            }
        }
        std::string next = status;
        next.push_back('\0');
        if (!conns[i].SendRaw(next.data(), next.size())) {
            why = "cannot send";
            return false;
        }
        return true;
    };
    int threads = clients < 4 ? clients : 4;
    if (!Serve(conns, threads, stop, 120000, onMessage, error)) return false;
    long total = 0;
    for (long a : answered) total += a;
    // Without a closing time there is no interval to divide by.
    if (closed.load() == 0 || total == 0) {
        error = "Status was not answered for the whole window";
        return false;
    }
    // The real width of the window, not measureMs: 300600 answers in 5.01 s make 60000 req/s.
    double seconds = static_cast<double>(closed.load() - opened.load()) / 1e9;
    Row r;
    r.id = clients == 1 ? "4a" : "4b";
    r.kind = Kind::Throughput;
    r.name = "Status answered per second, " + std::to_string(clients) + " client(s) x " +
             std::to_string(kInFlight) + " in flight";
    r.value = static_cast<double>(total) / seconds;
    // Writing the trace log (three lines per request) costs the pump its share.
    const double goal = o.traceLog ? 60000 : 100000;
    r.goal = ">= " + std::to_string(static_cast<int>(goal)) + " req/s";
    r.verdict = r.value >= goal ? Verdict::Met : Verdict::Missed;
    rows.push_back(r);
    return true;
}

}  // namespace

// Both rows share one server and its single device. The first row's connection closes when
// RunThroughputRow returns, so the 100 clients run without it, and a failure in the first row
// skips the second.
bool RunThroughput(const Options& o, std::vector<Row>& rows, std::string& error) {
    DeviceServer server(o.traceLog);
    server.AddDevices("Stat", 1, {});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    return RunThroughputRow(o, server, 1, rows, error) &&
           RunThroughputRow(o, server, 100, rows, error);
}

}  // namespace bench
