// Row 9: an 8 MB reply. A scripted device answers "Big" with 4,000,000 bytes, which a client
// of the default encoding gets as 8,000,000 hexadecimal digits in a reply of 8,000,191 bytes
// (the size of an identity document's photo).
// 9a: the CPU time one such reply costs the server process (every thread: the device making
// its bytes, the pump building and sending the reply, the trace log) and the pump's own part;
// every reply is checked byte for byte.
// 9b: another client's Status round trips while one client reads such replies one after the
// other.
// 9c: the same while seven clients invoke "Big" once a second each and never read
// (each is dropped once its output piles up, and connects again).
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

const int kBigBytes = 4000000;
const int kDeaf = 7;
// Each of them invokes "Big" this often (a device gives up a request that a newer one
// replaces, so much faster would leave the devices nothing to answer).
const auto kDeafPause = std::chrono::milliseconds(1000);
const char kPumpThread[] = "WTH_Comms";
// The other client asks this often (a client of a kiosk, not a flood).
const auto kProbePause = std::chrono::milliseconds(2);

std::string InvokeBig(int id) {
    return "<Invoke DeviceId='" + std::to_string(id) + "' Action='Big'/>";
}

// The exact reply: the bytes 00 01 02 ... FF 00 ... in upper-case hexadecimal.
std::string BigReply(int id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string reply =
        "<GenericResponse Valid='true' ErrorCode='0'><Response DeviceId='" + std::to_string(id) +
        "' Action='Big' ><Params BinaryEncoding='HEXA'><Param Name='Data' Type='BINARY'>";
    reply.reserve(reply.size() + 2 * kBigBytes + 64);
    for (int i = 0; i < kBigBytes; ++i) {
        reply += kHex[(i & 0xFF) >> 4];
        reply += kHex[i & 0x0F];
    }
    return reply + "</Param></Params></Response></GenericResponse>";
}

// The next whole message of a connection that has nothing buffered, read in large pieces
// (the load generator's own reading must not be what is measured).
bool ReceiveLarge(Conn& c, std::string& message, size_t expected, int timeoutMs) {
    message.clear();
    message.reserve(expected + 1);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[1 << 18];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{c.Fd(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = recv(c.Fd(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        const char* nul = static_cast<const char*>(memchr(chunk, '\0', static_cast<size_t>(got)));
        if (nul) {
            message.append(chunk, nul - chunk);
            return nul == chunk + got - 1;  // nothing may follow: nothing else was asked
        }
        message.append(chunk, static_cast<size_t>(got));
    }
}

// CPU time of the server so far: every live thread, and the pump alone, in seconds.
struct Cpu {
    double all = 0, pump = 0;
};
bool ReadCpu(const DeviceServer& server, Cpu& cpu) {
    double workers = 0, own = 0;
    if (!server.ThreadCpuSeconds(workers, own)) return false;
    cpu.all = workers + own;
    cpu.pump = server.ThreadCpuSecondsOf(kPumpThread);
    return cpu.pump >= 0;
}

// One client reads replies to "Big" one after the other, each checked byte for byte.
bool BigRounds(Conn& c, int id, const std::string& expected, int rounds,
               std::vector<int64_t>& roundTrips, std::string& error) {
    const std::string invoke = InvokeBig(id);
    std::string reply;
    for (int i = 0; i < rounds; ++i) {
        int64_t start = NowNs();
        if (!c.Send(invoke) || !ReceiveLarge(c, reply, expected.size(), 30000)) {
            error = "no whole reply to Big";
            return false;
        }
        roundTrips.push_back(NowNs() - start);
        if (reply != expected) {
            size_t at =
                std::mismatch(reply.begin(), reply.end(), expected.begin(), expected.end()).first -
                reply.begin();
            error = "the reply to Big differs at byte " + std::to_string(at) + " of " +
                    std::to_string(reply.size());
            return false;
        }
    }
    return true;
}

// Status round trips of another client, one every kProbePause, until done is set.
class Prober {
  public:
    Prober(int port, int id) : status("<Status DeviceId='" + std::to_string(id) + "'/>") {
        connected = conn.Connect(port);
    }
    bool Start() {
        if (!connected) return false;
        thread = std::thread([this] { Run(); });
        return true;
    }
    // Stops and tells what went wrong, if anything.
    std::string Stop() {
        done = true;
        if (thread.joinable()) thread.join();
        return error;
    }
    std::vector<int64_t> samples;

  private:
    void Run() {
        std::string reply;
        while (!done) {
            int64_t start = NowNs();
            if (!conn.Send(status) || !conn.Receive(reply, 60000)) {
                error = "the other client's Status got no answer";
                return;
            }
            if (reply.find("<Status ") == std::string::npos) {
                error = "the other client's Status answered " + reply.substr(0, 200);
                return;
            }
            samples.push_back(NowNs() - start);
            std::this_thread::sleep_for(kProbePause);
        }
    }

    Conn conn;
    bool connected = false;
    const std::string status;
    std::atomic<bool> done{false};
    std::thread thread;
    std::string error;
};

std::string MaxNote(const Row& r) {
    char note[96];
    snprintf(note, sizeof note, "longest %.1f ms over %zu round trips", r.latency.maxUs / 1000,
             r.latency.samples);
    return note;
}

// A client that takes its device and invokes "Big" every kDeafPause without ever reading the
// replies; dropped by the server, it connects again, until stop is set.
void Deaf(int port, int id, const std::atomic<bool>& stop, std::atomic<int>& drops,
          std::atomic<int>& invokes) {
    const std::string request = "<Request DeviceId='" + std::to_string(id) + "'/>";
    const std::string invoke = InvokeBig(id);
    while (!stop) {
        Conn c;
        if (!c.Connect(port)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int small = 4096;
        setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // The device comes free once the server has dropped the last connection.
        std::string reply;
        if (!c.Send(request) || !c.Receive(reply, 10000)) continue;
        if (reply.find("ErrorCode='0'") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        while (!stop && c.Send(invoke)) {
            ++invokes;
            std::this_thread::sleep_for(kDeafPause);
        }
        if (!stop) ++drops;
    }
}

}  // namespace

bool RunBigReply(const Options& o, std::vector<Row>& rows, std::string& error) {
    DeviceServer server(o.traceLog);
    server.AddDevices("Big", 1 + kDeaf,
                      {{"action.Big.bytes", "Data=" + std::to_string(kBigBytes)}});
    server.AddDevices("Quiet", 1, {});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    const int id = server.Id("Big1");
    const std::string expected = BigReply(id);
    Conn reader;
    if (!reader.Connect(server.Port())) {
        error = "cannot connect to the server";
        return false;
    }
    if (!AskOk(reader, "<Request DeviceId='" + std::to_string(id) + "'/>", error)) return false;
    const int rounds = o.shortRun ? 2 : 20;

    // 9a: alone. A first round outside the figures.
    std::vector<int64_t> roundTrips;
    if (!BigRounds(reader, id, expected, 1, roundTrips, error)) return false;
    roundTrips.clear();
    Cpu before, after;
    if (!ReadCpu(server, before)) {
        error = "cannot read the server's CPU time";
        return false;
    }
    if (!BigRounds(reader, id, expected, rounds, roundTrips, error)) return false;
    // What the last reply set going (its line in the trace log, the memory given back) ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ReadCpu(server, after)) {
        error = "cannot read the server's CPU time";
        return false;
    }
    const double allMs = (after.all - before.all) * 1000 / rounds;
    const double pumpMs = (after.pump - before.pump) * 1000 / rounds;
    Percentiles trips = Summarize(roundTrips);
    Row cpu;
    cpu.id = "9a";
    cpu.label = "8 MB reply";
    cpu.kind = Kind::CpuTime;
    cpu.name = "server CPU per 8 MB reply (the device's part included)";
    cpu.value = allMs;
    cpu.goal = "<= 150 ms, pump <= 50 ms";
    cpu.verdict = allMs <= 150 && pumpMs <= 50 ? Verdict::Met : Verdict::Missed;
    char note[200];
    snprintf(note, sizeof note,
             "pump %.1f ms per reply; %d replies, round trip p50 %.1f ms / longest %.1f ms", pumpMs,
             rounds, trips.p50Us / 1000, trips.maxUs / 1000);
    cpu.note = note;
    rows.push_back(cpu);

    // 9b: another client meanwhile.
    const int quiet = server.Id("Quiet1");
    {
        Prober prober(server.Port(), quiet);
        if (!prober.Start()) {
            error = "cannot connect to the server";
            return false;
        }
        std::vector<int64_t> ignored;
        bool ok = BigRounds(reader, id, expected, rounds, ignored, error);
        std::string probeError = prober.Stop();
        if (!ok) return false;
        if (!probeError.empty()) {
            error = probeError;
            return false;
        }
        Row r = LatencyRow("9b", "beside 8 MB", "another client's Status, 8 MB replies meanwhile",
                           prober.samples, "-");
        r.note = MaxNote(r);
        rows.push_back(r);
    }

    // 9c: seven clients that never read.
    {
        Prober prober(server.Port(), quiet);
        std::atomic<bool> stop{false};
        std::atomic<int> drops{0}, invokes{0};
        std::vector<std::thread> deaf;
        for (int i = 0; i < kDeaf; ++i)
            deaf.emplace_back(Deaf, server.Port(), server.Id("Big" + std::to_string(i + 2)),
                              std::cref(stop), std::ref(drops), std::ref(invokes));
        bool started = prober.Start();
        Cpu from, to;
        bool cpuRead = ReadCpu(server, from);
        int64_t fromNs = NowNs();
        std::this_thread::sleep_for(std::chrono::seconds(o.shortRun ? 2 : 10));
        cpuRead = ReadCpu(server, to) && cpuRead;
        const double seconds = static_cast<double>(NowNs() - fromNs) / 1e9;
        std::string probeError = prober.Stop();
        stop = true;
        for (std::thread& t : deaf) t.join();
        if (!started) {
            error = "cannot connect to the server";
            return false;
        }
        if (!probeError.empty()) {
            error = probeError;
            return false;
        }
        Row r = LatencyRow("9c", "beside 7 deaf",
                           "another client's Status, 7 clients invoking Big 1/s never reading",
                           prober.samples, "-");
        r.note = MaxNote(r) + "; the 7 sent " + std::to_string(invokes.load()) +
                 " Invokes and were dropped " + std::to_string(drops.load()) + " times";
        if (cpuRead) {
            snprintf(note, sizeof note, "; the pump busy %.0f %% of the time, the server %.0f %%",
                     100 * (to.pump - from.pump) / seconds, 100 * (to.all - from.all) / seconds);
            r.note += note;
        }
        rows.push_back(r);
    }
    return true;
}

}  // namespace bench
