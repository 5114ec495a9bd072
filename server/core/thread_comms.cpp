// The client I/O pump: one thread that waits on the listening socket, every client socket,
// its wake-up event and the stop event, accepts peers, reads and answers their messages,
// collects the devices' responses, expires idle peers, sends the queued texts and drops
// peers whose connection failed.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/client_io.h"
#include "core/globals.h"
#include "core/heap_release.h"
#include "core/message_handler.h"
#include "core/server_threads.h"
#include "log/log_file.h"
#include "protocol/replies.h"
#include "velt/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kSelectTimeoutMs = 300;
const int kNoListenerSleepMs = 500;
const auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Wakes the pump from other threads; reset by the pump right after each wait.
Event pumpWake(false);

std::vector<VELTClient*> SnapshotClients() {
    std::vector<VELTClient*> clients;
    std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
    int n = lstVELTClient.Count();
    clients.reserve(n);
    for (int i = 0; i < n; ++i) clients.push_back(lstVELTClient.Get(i));
    return clients;
}

// A lost peer: its devices are freed for other clients (an action running for it goes on),
// its subscriptions dropped, the outbound link reconnects later, and the client is deleted.
// A peer dropped for what it did (took nothing, let output pile up, sent an endless
// message) is reset rather than closed gracefully: what the socket still holds for it is
// discarded at once.
void ResetConnection(VELTClient* client) {
    linger abort{1, 0};
    setsockopt(client->GetSocket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void DropClient(VELTClient* client) {
    ReleaseDevicesOf(client);
    int fd = client->GetSocket();
    sockRemote.compare_exchange_strong(fd, -1);
    lstVELTClient.Remove(client);
}

// State of one pass's wait, per client.
struct Watched {
    VELTClient* client;
    bool output;
    short revents;
};

class Pump {
  public:
    explicit Pump(MessageHandler& messages) : messages(messages) {}
    void Run();

  private:
    void Pass();
    void AcceptOne(int listenFd);
    void ServeClient(Watched& w);

    MessageHandler& messages;
    std::unordered_map<VELTClient*, Clock::time_point> stalledSince;
    Clock::time_point acceptPausedUntil{};
    HeapRelease heap;
    std::vector<pollfd> fds;
    std::vector<Watched> watched;
};

void Pump::Run() {
    while (!hStopEvent.IsSet()) Pass();
}

void Pump::Pass() {
    int listenFd = sockServer.load();
    if (listenFd == -1) {
        pollfd wait[2] = {{hStopEvent.Fd(), POLLIN, 0}, {pumpWake.Fd(), POLLIN, 0}};
        poll(wait, 2, kNoListenerSleepMs);
        pumpWake.Reset();
        return;
    }

    watched.clear();
    for (VELTClient* client : SnapshotClients()) {
        if (client->IsIdleExpired()) client->Enqueue(BuildEvent(0, "Released", nullptr, nullptr));
        bool output = client->BuildResponses();
        watched.push_back(Watched{client, output, 0});
    }

    fds.clear();
    fds.push_back({hStopEvent.Fd(), POLLIN, 0});
    fds.push_back({pumpWake.Fd(), POLLIN, 0});
    bool acceptPaused = Clock::now() < acceptPausedUntil;
    fds.push_back({acceptPaused ? -1 : listenFd, POLLIN, 0});
    for (const Watched& w : watched)
        fds.push_back(
            {w.client->GetSocket(), static_cast<short>(POLLIN | (w.output ? POLLOUT : 0)), 0});

    int n = poll(fds.data(), fds.size(), kSelectTimeoutMs);
    if (n < 0) {
        if (errno == EINTR) return;
        theLog.WriteLine("ThreadComms: poll failed (%d)", errno);
        hStopEvent.Wait(kNoListenerSleepMs);
        return;
    }
    if (fds[0].revents) return;  // stopping
    pumpWake.Reset();

    // Also after a time-out: a client whose socket takes nothing must still be checked.
    if (fds[2].revents & POLLIN) AcceptOne(listenFd);
    for (size_t i = 0; i < watched.size(); ++i) watched[i].revents = fds[i + 3].revents;
    for (Watched& w : watched) ServeClient(w);
}

void Pump::AcceptOne(int listenFd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
        AddAcceptedClient(fd, &peer);
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // taken already
    acceptPausedUntil = Clock::now() + kAcceptRetryPause;
}

void Pump::ServeClient(Watched& w) {
    VELTClient* client = w.client;
    bool lost = false;
    bool skipRead = false;

    bool output = client->BuildResponses() || HasQueuedOutput(*client);
    if (output) {
        int sent = 0;
        if (w.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
            sent = client->Flush();
            if (sent < 0) lost = true;
        }
        if (!lost) {
            if (sent > 0 || !HasQueuedOutput(*client)) {
                stalledSince.erase(client);
            } else {
                auto it = stalledSince.emplace(client, Clock::now()).first;
                if (Clock::now() - it->second > Scaled(kStallLimit)) {
                    theLog.WriteLine("Client %s dropped: no output taken for %lld ms",
                                     client->GetPeer(),
                                     static_cast<long long>(Scaled(kStallLimit).count()));
                    ResetConnection(client);
                    lost = true;
                }
            }
        }
        if (!lost && BacklogBytes(*client) > kMaxBacklogBytes) {
            theLog.WriteLine("Client %s dropped: more than %zu bytes of output waiting",
                             client->GetPeer(), kMaxBacklogBytes);
            ResetConnection(client);
            lost = true;
        }
        if (!lost && client->IsIdleExpired() && !HasQueuedOutput(*client)) {
            client->ShutdownSend();
            skipRead = true;
        }
    } else {
        stalledSince.erase(client);
    }

    if (!lost && !skipRead && (w.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
        int got = client->Receive(messages);
        if (got == kReceiveOverflow) ResetConnection(client);
        if (got != kReceiveNothing && got <= 0) lost = true;
    }

    if (lost) {
        stalledSince.erase(client);
        DropClient(client);
        heap.Note();
    }
}

}  // namespace

void ReleaseDevicesOf(VELTClient* client) {
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    for (int i = 0; i < lstVELTDriver.Count(); ++i) {
        VELTDriver* driver = lstVELTDriver.Get(i);
        if (!driver->IsOwner(client)) continue;
        driver->DetachOwner(client);
        client->RemoveSubscription(driver->Id());
    }
}

void WakePump() {
    pumpWake.Set();
}

unsigned ThreadComms(void* arg) {
    // Started by the listener, which checked the run.
    Pump pump(*static_cast<const ServerRun*>(arg)->messages);
    pump.Run();
    return 0;
}
