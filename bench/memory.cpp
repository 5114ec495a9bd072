// Row 5: the server's peak resident size with 100 configured devices and 249 clients that
// each did some work.
#include <thread>

#include "device_server.h"
#include "load.h"
#include "scenarios.h"

namespace bench {

// Loads the server step by step and reads the peak while every client is still connected, since
// conns lives until the return.
bool RunMemory(const Options& o, std::vector<Row>& rows, std::string& error) {
    const int devices = 100;
    const int clients = 249;
    DeviceServer server(o.traceLog);
    server.AddDevices("Mem", devices,
                      {{"action.Read.params", std::string("Tarjeta=00001234")},
                       {"action.Read.bytes", std::string("Photo=4096")}});
    if (!server.Start()) {
        error = server.Error();
        return false;
    }
    // Taken before the first client connects; it only feeds the note, while the verdict rests on
    // the peak.
    long idleKiB = server.RssKiB();
    std::vector<Conn> conns;
    if (!ConnectAll(conns, clients, server.Port(), error)) return false;
    std::string reply;
    for (int i = 0; i < clients; ++i) {
        if (!conns[i].Send("<Disco/>") || !conns[i].Receive(reply, 10000) ||
            reply.rfind("<Disco>", 0) != 0) {
            error = "client " + std::to_string(i) + " got no Disco";
            return false;
        }
        // Device names count from 1 and wrap: client 0 gets Mem1, client 99 Mem100, client 100
        // Mem1 again.
        std::string id = std::to_string(server.Id("Mem" + std::to_string(i % devices + 1)));
        // The first 100 clients each request, register and invoke a device of their own; the other
        // 149 only ask the status of one of these devices.
        if (i < devices) {
            if (!AskOk(conns[i], "<Request DeviceId='" + id + "'/>", error) ||
                !AskOk(conns[i], "<Register DeviceId='" + id + "'/>", error) ||
                !AskOk(conns[i], "<Invoke DeviceId='" + id + "' Action='Read'/>", error))
                return false;
        } else if (!AskOk(conns[i], "<Status DeviceId='" + id + "'/>", error)) {
            return false;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.shortRun ? 100 : 500));
    long peakKiB = server.PeakRssKiB();
    // Without this check an unreadable size of 0 would pass as meeting the goal.
    if (peakKiB <= 0) {
        error = "cannot read the server's resident size";
        return false;
    }
    Row r;
    r.id = "5";
    r.kind = Kind::Memory;
    r.name = "server peak resident size, 100 devices, 249 clients";
    // KiB to MiB: 65536 KiB gives 64.0, which still meets the goal.
    r.value = peakKiB / 1024.0;
    r.goal = "<= 64 MiB";
    r.verdict = r.value <= 64 ? Verdict::Met : Verdict::Missed;
    // The integer division drops the fraction, so 20000 KiB is shown as 19 MiB.
    r.note =
        "resident with the devices loaded, before the clients: " + std::to_string(idleKiB / 1024) +
        " MiB";
    rows.push_back(r);
    return true;
}

}  // namespace bench
