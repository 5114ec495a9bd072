// Rows 1, 2 and 6: the echo floor, Invoke round trips on one device (scripted, and the
// document folder reading a small document), and round trips of many clients while one client
// never reads.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "device_server.h"
#include "echo_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

const velt_e2e::Settings kAnswerAtOnce = {{"action.Read.params", std::string("Tarjeta=00001234")}};

std::string InvokeText(int id) {
    return "<Invoke DeviceId='" + std::to_string(id) + "' Action='Read'/>";
}
std::string ResponseText(int id) {
    return "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
           "' Action='Read' Tarjeta='00001234' /></GenericResponse>";
}

// The client takes the device with Request.
bool TakeDevice(Conn& c, int id, std::string& error) {
    // A device the registry watcher is loading again answers 1000 for a moment, and 1011
    // (out of service) until its worker has read its settings again.
    std::string request = "<Request DeviceId='" + std::to_string(id) + "'/>";
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (AskOk(c, request, error)) {
            error.clear();
            return true;
        }
        if (error.find("ErrorCode='1000'") == std::string::npos &&
            error.find("ErrorCode='1011'") == std::string::npos)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Clients 0..n-1 each take device prefix<i+1> and run closed-loop Invokes on it.
bool OwnedRoundTrips(DeviceServer& server, const std::string& prefix, std::vector<Conn>& conns,
                     int perClient, int warmup, int threads, std::vector<int64_t>& samples,
                     std::string& error, std::vector<int64_t>* waits = nullptr) {
    std::vector<std::string> invokes, expected;
    for (size_t i = 0; i < conns.size(); ++i) {
        int id = server.Id(prefix + std::to_string(i + 1));
        if (!TakeDevice(conns[i], id, error)) return false;
        invokes.push_back(InvokeText(id));
        expected.push_back(ResponseText(id));
    }
    return ClosedLoopInvokes(conns, invokes, expected, perClient, warmup, threads, samples, error,
                             waits);
}

// Where the time of many clients' round trips went: until the reply reached the client's
// socket (the server's part, and the CPUs it shares), and the reply's wait there until the
// load generator's thread ran and read it. On a machine with few CPUs, where the load
// generator's threads wait behind the server's, the second can make much of the tail.
std::string SocketSplit(const std::vector<int64_t>& samples, const std::vector<int64_t>& waits) {
    if (waits.size() != samples.size() || samples.empty()) return "";
    std::vector<int64_t> atSocket(samples.size()), waited(waits);
    for (size_t i = 0; i < samples.size(); ++i) atSocket[i] = samples[i] - waits[i];
    Percentiles socket = Summarize(atSocket), wait = Summarize(waited);
    char text[200];
    snprintf(text, sizeof text,
             "to the client's socket p50 %.0f / p99 %.0f us; then waiting there to be read "
             "p50 %.0f / p99 %.0f us",
             socket.p50Us, socket.p99Us, wait.p50Us, wait.p99Us);
    return text;
}

}  // namespace

bool RunFloor(const Options& o, std::vector<Row>& rows, std::string& error) {
    EchoServer echo;
    if (!echo.Start()) {
        error = "the echo server cannot listen";
        return false;
    }
    Conn c;
    if (!c.Connect(echo.Port())) {
        error = "cannot connect to the echo server";
        return false;
    }
    const int count = o.shortRun ? 500 : 20000;
    const int warmup = o.shortRun ? 50 : 1000;
    std::string message(199, 'x');
    message.push_back('\0');
    char back[200];
    std::vector<int64_t> samples;
    samples.reserve(count);
    for (int i = 0; i < warmup + count; ++i) {
        message[i % 199] = static_cast<char>('a' + i % 26);
        int64_t t0 = NowNs();
        if (!c.SendRaw(message.data(), message.size()) || !c.ReceiveBytes(back, 200, 5000)) {
            error = "the echo server did not answer";
            return false;
        }
        int64_t t1 = NowNs();
        if (std::string(back, 200) != message) {
            error = "the echo server answered other bytes";
            return false;
        }
        if (i >= warmup) samples.push_back(t1 - t0);
    }
    rows.push_back(LatencyRow("1", "floor", "floor: 200-byte request/response, loopback TCP echo",
                              samples, "-"));
    return true;
}

bool RunInvoke(const Options& o, std::vector<Row>& rows, std::string& error) {
    DeviceServer server(o.traceLog);
    server.AddDevices("Inv", 1, kAnswerAtOnce);
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    std::vector<Conn> conns;
    std::vector<int64_t> samples;
    if (!ConnectAll(conns, 1, server.Port(), error) ||
        !OwnedRoundTrips(server, "Inv", conns, o.shortRun ? 500 : 20000, o.shortRun ? 50 : 1000, 1,
                         samples, error))
        return false;
    rows.push_back(LatencyRow("2", "Invoke", "Invoke -> Response, 1 client, device answers at once",
                              samples, "p50 <= 2 x floor, p99 <= 500 us"));
    return true;
}

bool RunFolium(const Options& o, std::vector<Row>& rows, std::string& error) {
    // One small document, as a scanner leaves it; no photo. ReadDocument hands it out again
    // and again (only EraseDocument removes it).
    const std::string document =
        "<Document><DOC_NUMBER>ZZB300102</DOC_NUMBER><SURNAME>EXAMPLE</SURNAME>"
        "<NAME>JANE</NAME><SEX>F</SEX><BIRTH>01-01-1980</BIRTH></Document>";
    DeviceServer server(o.traceLog);
    const std::string folder = server.Dir() + "/documents";
    mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/A0001.xml", std::ios::binary) << document;
    server.AddDevice("Fol1", "folium", {{"path", folder}});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    std::vector<Conn> conns;
    if (!ConnectAll(conns, 1, server.Port(), error)) return false;
    int id = server.Id("Fol1");
    if (!TakeDevice(conns[0], id, error)) return false;
    const std::string invoke =
        "<Invoke DeviceId='" + std::to_string(id) + "' Action='ReadDocument'/>";
    std::string reply;
    if (!conns[0].Send(invoke) || !conns[0].Receive(reply, 10000) ||
        reply.find("ErrorCode='0'") == std::string::npos ||
        reply.find("DocumentId='A0001'") == std::string::npos ||
        reply.find(document) == std::string::npos) {
        error = "ReadDocument answered " + reply;
        return false;
    }
    std::vector<int64_t> samples;
    if (!ClosedLoopInvokes(conns, {invoke}, {reply}, o.shortRun ? 500 : 20000,
                           o.shortRun ? 50 : 1000, 1, samples, error))
        return false;
    rows.push_back(LatencyRow("2b", "ReadDocument",
                              "Invoke ReadDocument, folder device, one " +
                                  std::to_string(document.size()) + "-byte document",
                              samples, "p50 <= 3 x floor"));
    return true;
}

bool RunSlowClient(const Options& o, std::vector<Row>& rows, std::string& error) {
    double row2P99 = -1;  // rows grows below: keep the figure, not a pointer
    for (const Row& r : rows)
        if (r.id == "2") row2P99 = r.latency.p99Us;
    const int clients = 100;
    const int perClient = o.shortRun ? 20 : 2000;
    const int warmup = o.shortRun ? 5 : 100;
    const int threads = 4;

    DeviceServer server(o.traceLog);
    server.AddDevices("Own", clients, kAnswerAtOnce);
    if (!server.Start()) {
        error = server.Error();
        return false;
    }

    // Without the slow client: what 100 concurrent clients cost by themselves.
    // With the CPU time they cost the server: on a machine with few cores that sets the pace.
    std::vector<Conn> conns;
    std::vector<int64_t> alone, aloneWaits, withSlowWaits;
    double workersBefore = 0, ownBefore = 0, workersAfter = 0, ownAfter = 0;
    if (!ConnectAll(conns, clients, server.Port(), error)) return false;
    bool split = server.ThreadCpuSeconds(workersBefore, ownBefore);
    if (!OwnedRoundTrips(server, "Own", conns, perClient, warmup, threads, alone, error,
                         &aloneWaits))
        return false;
    split = server.ThreadCpuSeconds(workersAfter, ownAfter) && split;

    // The slow client asks for the policy document again and again (cheap to answer, a few
    // hundred bytes each) and never reads: its output backs up in the server for the whole
    // run.
    const std::string ask = "<policy-file-request/>";
    Conn slow;
    std::string reply;
    if (!slow.Connect(server.Port()) || !slow.Send(ask) || !slow.Receive(reply, 10000)) {
        error = "the slow client got no policy document";
        return false;
    }
    size_t burst = (8u << 20) / (reply.size() + 1) + 1;
    std::string batch;
    for (int k = 0; k < 100; ++k) batch += ask + std::string(1, '\0');
    size_t sent = 0;
    for (; sent < burst; sent += 100)
        if (!slow.SendRaw(batch.data(), batch.size())) {
            error = "the slow client cannot send";
            return false;
        }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (slow.SendRaw(batch.data(), 10 * (ask.size() + 1))) sent += 10;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // New clients take the devices again once the server has seen the first ones go.
    conns.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int64_t> withSlow;
    bool ok = ConnectAll(conns, clients, server.Port(), error) &&
              OwnedRoundTrips(server, "Own", conns, perClient, warmup, threads, withSlow, error,
                              &withSlowWaits);
    done = true;
    trickle.join();
    if (!ok) return false;

    // The slow client still gets every reply once it reads.
    size_t received = 0;
    while (received < sent && slow.Receive(reply, 10000))
        if (reply.find("cross-domain-policy") != std::string::npos) ++received;
    std::string note = "slow client: " + std::to_string(sent) + " policy requests (" +
                       std::to_string(reply.size() + 1) + " bytes each) sent unread, " +
                       std::to_string(received) + " received when it read at the end" +
                       (received != sent ? " (the server dropped it, as it drops a client "
                                           "whose output waits too long or grows too large)"
                                         : "");

    // Before the rows sort their samples.
    std::string aloneSplit = SocketSplit(alone, aloneWaits);
    std::string withSlowSplit = SocketSplit(withSlow, withSlowWaits);
    Row a = LatencyRow("6a", "100 clients", "100 clients x Invoke round trips (own device each)",
                       alone, "p99 <= 5 ms");
    a.verdict = a.latency.p99Us <= 5000 ? Verdict::Met : Verdict::Missed;
    if (split) {
        // Every client took its device once and then ran its warm-up and measured requests.
        double requests = static_cast<double>(clients) * (perClient + warmup + 1);
        char cpu[160];
        snprintf(cpu, sizeof cpu,
                 "CPU time per round trip: server threads %.1f us, device workers %.1f us",
                 (ownAfter - ownBefore) * 1e6 / requests,
                 (workersAfter - workersBefore) * 1e6 / requests);
        a.note = cpu;
    }
    if (!aloneSplit.empty()) a.note += (a.note.empty() ? "" : "; ") + aloneSplit;
    rows.push_back(a);

    // The client that never reads slows nobody: the same bound holds with it.
    Row b = LatencyRow("6b", "+ never reads", "as 6a, plus one client that never reads", withSlow,
                       "p99 <= 5 ms");
    b.verdict = b.latency.p99Us <= 5000 ? Verdict::Met : Verdict::Missed;
    b.note = note + "; p99 6b/6a = " + std::to_string(b.latency.p99Us / a.latency.p99Us);
    if (row2P99 > 0) b.note += ", 6b/row 2 = " + std::to_string(b.latency.p99Us / row2P99);
    if (!withSlowSplit.empty()) b.note += "; " + withSlowSplit;
    rows.push_back(b);
    if (received != sent && slow.Open()) {
        error = "the slow client lost replies: " + note;
        return false;
    }
    return true;
}

}  // namespace bench
