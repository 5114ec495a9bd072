// Row 3: events of 1, 10 and 100 devices, each owned and subscribed by its own client, all
// raising events at a steady rate; latency from the raise (stamped by the device) to the
// receipt, and no event may go missing.
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

const int kIntervalMs = 10;  // each device raises 100 events per second

// Measures one row: subscribes a client to each device, receives through a warm-up and a measured
// span, then merges the samples of all devices. A lost event fails the whole row instead of
// lowering a count.
bool RunEventRow(const Options& o, int devices, std::vector<Row>& rows, std::string& error) {
    DeviceServer server(o.traceLog);
    // The handler below splits each value at the dash into a running number and the time of the
    // raise.
    server.AddDevices(
        "Ev", devices,
        {{"event.periodic", std::string("Tick|{n}-{t}")}, {"event.interval", kIntervalMs}});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    std::vector<Conn> conns;
    if (!ConnectAll(conns, devices, server.Port(), error)) return false;
    std::vector<std::string> prefix(devices);
    for (int i = 0; i < devices; ++i) {
        std::string id = std::to_string(server.Id("Ev" + std::to_string(i + 1)));
        // Ends right after the opening quote of the value, so whatever follows a matching prefix
        // starts with the event number.
        prefix[i] = "<Event DeviceId='" + id + "' Event='Tick' Value='";
        // Replies and early events may interleave: take the reply among them.
        std::string reply;
        for (const char* request : {"<Request DeviceId='", "<Register Events='Tick' DeviceId='"}) {
            if (!conns[i].Send(std::string(request) + id + "'/>")) {
                error = "cannot send";
                return false;
            }
            // Events that arrive before the reply are dropped here; this opens no gap, since
            // numbering is checked only from the first event the handler sees.
            do {
                if (!conns[i].Receive(reply, 10000)) {
                    error = "no answer to the subscription of device " + id;
                    return false;
                }
            } while (reply.rfind("<GenericResponse", 0) != 0);
            if (reply.find("ErrorCode='0'") == std::string::npos) {
                error = "subscription answered " + reply;
                return false;
            }
        }
    }

    const int warmupMs = o.shortRun ? 200 : 1000;
    const int measureMs = o.shortRun ? 600 : 10000;
    // Compared with the devices' own stamps, so both must come from the same clock, in
    // nanoseconds.
    int64_t measureFrom = NowNs() + int64_t(warmupMs) * 1000000;
    // One slot per device, indexed by connection, so handling a message touches only its own
    // device's entries.
    std::vector<std::vector<int64_t>> samples(devices);
    std::vector<long> last(devices, -1);
    std::vector<long> counted(devices, 0);
    std::atomic<bool> stop{false};
    auto onMessage = [&](size_t i, std::string_view m, std::string& why) {
        // Read before any parsing, so the handler's own work does not count as latency.
        int64_t now = NowNs();
        if (m.rfind("<GenericResponse", 0) == 0) return true;  // not expected, harmless
        if (m.compare(0, prefix[i].size(), prefix[i]) != 0) {
            why = "unexpected message " + std::string(m);
            return false;
        }
        std::string value(m.substr(prefix[i].size()));
        size_t dash = value.find('-');
        long number = -1;
        int64_t raised = 0;
        try {
            // stol and stoll stop at the first character that is not a digit, so the closing quote
            // and the rest of the tag do no harm.
            number = std::stol(value.substr(0, dash));
            raised = std::stoll(value.substr(dash + 1));
        } catch (const std::exception&) {
            why = "an event value without number and time: " + std::string(m);
            return false;
        }
        // The first event may carry any number; after 41 only 42 is accepted, so a gap, a repeat
        // or a swap ends the run, during the warm-up too.
        if (last[i] >= 0 && number != last[i] + 1) {
            why = "device " + std::to_string(i + 1) + ": event " + std::to_string(number) +
                  " came after " + std::to_string(last[i]);
            return false;
        }
        last[i] = number;
        // Chosen by time of raise, not of receipt: an event raised in the warm-up but received
        // after it is checked for order yet not sampled.
        if (raised >= measureFrom) {
            samples[i].push_back(now - raised);
            ++counted[i];
        }
        return true;
    };
    int threads = devices < 4 ? devices : 4;
    if (!Serve(conns, threads, stop, warmupMs + measureMs, onMessage, error)) return false;

    std::vector<int64_t> all;
    // -1 means no device looked at yet; a device without measured events brings the result to 0.
    long fewest = -1;
    for (int i = 0; i < devices; ++i) {
        all.insert(all.end(), samples[i].begin(), samples[i].end());
        if (fewest < 0 || counted[i] < fewest) fewest = counted[i];
    }
    if (all.empty()) {
        error = "no event arrived while measured";
        return false;
    }
    // 10000 ms at one event per 10 ms gives 1000 per device, or 60 in a short run. It is only
    // shown in the note, as the span's edges can shift the count a little.
    long expectedEach = measureMs / kIntervalMs;
    Row r = LatencyRow(devices == 1    ? "3a"
                       : devices == 10 ? "3b"
                                       : "3c",
                       "events x" + std::to_string(devices),
                       "events, " + std::to_string(devices) + " device(s) x " +
                           std::to_string(1000 / kIntervalMs) + "/s, raise -> receipt",
                       all, "");
    r.note = std::to_string(all.size()) + " events, none missing; fewest from one device " +
             std::to_string(fewest) + " (about " + std::to_string(expectedEach) + " raised)";
    if (devices == 100) {
        r.goal = "p99 <= 1 ms";
        // The percentile is in microseconds, so 1000 is the 1 ms of the goal.
        r.verdict = r.latency.p99Us <= 1000 ? Verdict::Met : Verdict::Missed;
    } else {
        r.goal = "-";
    }
    rows.push_back(r);
    return true;
}

}  // namespace

bool RunEvents(const Options& o, std::vector<Row>& rows, std::string& error) {
    // Each size gets a fresh server; the first failure ends the series, and rows already added
    // stay in the list.
    for (int devices : {1, 10, 100})
        if (!RunEventRow(o, devices, rows, error)) return false;
    return true;
}

}  // namespace bench
