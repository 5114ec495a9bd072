// Rows 7a and 7b: the server's CPU while nothing happens: 100 configured devices nobody uses
// and 249 connected clients that say nothing, read from the CPU time the process reports.
// 7a measures the server itself: its devices have nothing to poll, so their workers sleep
// until something is asked of them. 7b is the same with devices that wake every 100 ms for
// an idle pause, as most plug-ins do to look at their hardware: what that polling costs.
#include <cstdio>
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

namespace {

// One idle measurement: devices of the scripted plug-in whose longest idle pause is idleMs.
bool MeasureIdle(const Options& o, int idleMs, Row& r, std::string& error) {
    const int devices = 100;
    const int clients = 249;
    DeviceServer server(o.traceLog);
    server.AddDevices("Idle", devices, {{"idle", idleMs}});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    std::vector<Conn> conns;
    if (!ConnectAll(conns, clients, server.Port(), error)) return false;
    // Every client has been served once, so the server knows each of them for sure.
    std::string reply;
    for (int i = 0; i < clients; ++i)
        if (!conns[i].Send("<Disco/>") || !conns[i].Receive(reply, 10000) ||
            reply.rfind("<Disco>", 0) != 0) {
            error = "client " + std::to_string(i) + " got no Disco";
            return false;
        }
    // What the start and the clients' first messages set going has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.shortRun ? 200 : 1000));

    const int seconds = o.shortRun ? 2 : 10;
    double before = server.CpuSeconds();
    double workersBefore = 0, ownBefore = 0, workersAfter = 0, ownAfter = 0;
    bool split = server.ThreadCpuSeconds(workersBefore, ownBefore);
    int64_t from = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double after = server.CpuSeconds();
    split = server.ThreadCpuSeconds(workersAfter, ownAfter) && split;
    int64_t to = NowNs();
    if (before < 0 || after < 0) {
        error = "cannot read the server's CPU time";
        return false;
    }
    for (Conn& c : conns)
        if (!c.Open()) {
            error = "the server closed an idle client";
            return false;
        }
    r.kind = Kind::Cpu;
    r.name += ", " + std::to_string(seconds) + " s";
    const double elapsed = static_cast<double>(to - from) / 1e9;
    auto percent = [&](double cpu) { return 100.0 * cpu / elapsed; };
    r.value = percent(after - before);
    char note[200];
    snprintf(note, sizeof note, "CPU time %ld ms (user and system, every thread)",
             static_cast<long>((after - before) * 1000));
    r.note = note;
    if (split) {
        // A device's worker is named after its device: its share is the plug-in's own.
        snprintf(note, sizeof note, "; device workers %.2f %%, the server's own threads %.2f %%",
                 percent(workersAfter - workersBefore), percent(ownAfter - ownBefore));
        r.note += note;
    }
    return true;
}

}  // namespace

bool RunIdle(const Options& o, std::vector<Row>& rows, std::string& error) {
    Row quiet;
    quiet.id = "7a";
    quiet.name = "server CPU while idle, 100 devices, 249 clients";
    // An hour: the devices' pauses end only when something is asked of them.
    if (!MeasureIdle(o, 3600 * 1000, quiet, error)) return false;
    quiet.goal = "<= 1 % of a core";
    quiet.verdict = quiet.value <= 1.0 ? Verdict::Met : Verdict::Missed;
    rows.push_back(quiet);

    Row polling;
    polling.id = "7b";
    polling.name = "as 7a, each device polling every 100 ms";
    if (!MeasureIdle(o, 100, polling, error)) return false;
    polling.goal = "-";
    rows.push_back(polling);
    return true;
}

}  // namespace bench
