// The outbound link: keeps one connection to the upstream server open and greets it.
#include <string>

#include "core/globals.h"
#include "core/ready_clients.h"
#include "core/server_threads.h"
#include "core/sockets.h"
#include "log/log_file.h"
#include "velt/time_scale.h"

namespace {

const char kGreeting[] = "VDTERM|1.0.0.0";
const std::chrono::milliseconds kPassWait(10000);
const int kConnectTimeoutMs = 10000;

void Connect(const std::string& host, const std::string& port) {
    int fd = ConnectTcp(host.c_str(), port.c_str(), hStopEvent.Fd(), kConnectTimeoutMs);
    if (fd < 0) return;
    PrepareClientSocket(fd);
    // Fully made before it is listed: greeting first in its queue, exempt from expiry.
    VELTClient* client = new VELTClient(fd, nullptr);
    client->Enqueue(kGreeting);
    client->SetKeepConnection(true);
    sockRemote.store(fd);
    {
        // Marked while listed for sure: only the pump drops a listed client.
        std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
        if (lstVELTClient.Add(client)) {
            ready::Mark(client);
            return;
        }
    }
    theLog.WriteLine("Outbound link to %s:%s closed: the client list is full", host.c_str(),
                     port.c_str());
    sockRemote.store(-1);
    delete client;
}

}  // namespace

unsigned ThreadWinRemote(void* arg) {
    const ServerRun* run = static_cast<const ServerRun*>(arg);
    if (!run || run->settings.PortServer == 0) return 0;  // no outbound link
    if (run->settings.PortServer < 0 || run->settings.PortServer > kMaxPort) {
        SocketError(1, false, nullptr, "PortServer %u is out of range (1 to %d): no outbound link",
                    static_cast<unsigned>(run->settings.PortServer), kMaxPort);
        return 0;
    }
    std::string port = std::to_string(run->settings.PortServer);
    std::string host = run->settings.IPServer;
    int pass = 8;
    for (;;) {
        if (sockRemote.load() == -1 && ++pass >= 10) {
            pass = 0;
            Connect(host, port);
        }
        if (hStopEvent.Wait(static_cast<int>(Scaled(kPassWait).count()))) break;
    }
    return 0;
}
