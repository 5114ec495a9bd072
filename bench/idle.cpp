// Row 7: the server's CPU while nothing happens: 100 configured devices nobody uses and 249
// connected clients that say nothing, read from the CPU time the process reports.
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
    int64_t from = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double after = server.CpuSeconds();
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
    r.value = 100.0 * (after - before) / (static_cast<double>(to - from) / 1e9);
    r.goal = "<= 1 % of a core";
    r.verdict = r.value <= 1.0 ? Verdict::Met : Verdict::Missed;
    r.note = "CPU time " + std::to_string(static_cast<long>((after - before) * 1000)) +
             " ms (user and system, every thread; counted in clock ticks)";
    rows.push_back(r);
    return true;
}

}  // namespace bench
