// Row 7: the server's CPU while nothing happens: 100 configured devices nobody uses and 249
// connected clients that say nothing, read from the CPU time the process reports.
#include <cstdio>
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

bool RunIdle(const Options& o, std::vector<Row>& rows, std::string& error) {
    const int devices = 100;
    const int clients = 249;
    DeviceServer server(o.traceLog);
    server.AddDevices("Idle", devices, {});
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
    Row r;
    r.id = "7";
    r.kind = Kind::Cpu;
    r.name = "server CPU while idle, 100 devices, 249 clients, " + std::to_string(seconds) + " s";
    const double elapsed = static_cast<double>(to - from) / 1e9;
    auto percent = [&](double cpu) { return 100.0 * cpu / elapsed; };
    r.value = percent(after - before);
    r.goal = "<= 1 % of a core";
    r.verdict = r.value <= 1.0 ? Verdict::Met : Verdict::Missed;
    char note[200];
    snprintf(note, sizeof note, "CPU time %ld ms (user and system, every thread)",
             static_cast<long>((after - before) * 1000));
    r.note = note;
    if (split) {
        // A device's worker wakes for its own idle pause (every 100 ms for these devices, as
        // for most plug-ins): that share grows with the devices configured.
        snprintf(note, sizeof note, "; device workers %.2f %%, the server's own threads %.2f %%",
                 percent(workersAfter - workersBefore), percent(ownAfter - ownBefore));
        r.note += note;
    }
    rows.push_back(r);
    return true;
}

}  // namespace bench
