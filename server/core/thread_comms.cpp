// The client I/O pump: one thread that waits (epoll) on the listening socket, every client
// socket, its wake-up descriptor and the stop event, accepts peers, reads and answers their
// messages, collects the devices' responses, expires idle peers, sends the queued texts and
// drops peers whose connection failed.
//
// A pass costs what happened, not the number of clients: a client is looked at when its
// socket is ready or when it was marked (ready_clients.h): a text queued for it, a response
// of a device it awaits. Every client is looked at once per sweep as well (idle expiry, the
// limits on output that does not move, devices that never say they answered). Write
// interest is watched only while a client has output left that its socket did not take.
// The "R" lines of the texts sent in a pass wait in the trace log until the next line written
// or the end of the pass, so most go in one write with the next request's lines: the order of
// all lines stays, and each carries the time its text left.
// Right after work the pump looks again for a few tens of microseconds before it sleeps: the
// next request or response usually comes within that time, and finding it awake saves a
// wake-up of a sleeping thread. Between looks it yields the processor, so a device thread
// or a client that shares it answers first rather than wait for the pump to give up.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/client_io.h"
#include "core/globals.h"
#include "core/heap_release.h"
#include "core/message_handler.h"
#include "core/pump_wake.h"
#include "core/ready_clients.h"
#include "core/server_threads.h"
#include "log/log_file.h"
#include "protocol/replies.h"
#include "velt/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every client is looked at at least this often.
const auto kSweepPeriod = std::chrono::milliseconds(300);
const int kNoListenerSleepMs = 500;
const auto kAcceptRetryPause = std::chrono::milliseconds(100);
// After work the pump keeps looking this long before it sleeps.
const auto kSpin = std::chrono::microseconds(50);
const int kEventsPerWait = 64;

// Markers of the pump's own descriptors in the epoll set (clients are marked by themselves).
char stopTag, wakeTag, listenTag;

std::vector<VELTClient*> SnapshotClients() {
    std::vector<VELTClient*> clients;
    std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
    int n = lstVELTClient.Count();
    clients.reserve(n);
    for (int i = 0; i < n; ++i) clients.push_back(lstVELTClient.Get(i));
    return clients;
}

bool Listed(VELTClient* client) {
    return lstVELTClient.FindIf([client](VELTClient* listed) { return listed == client; });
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
    client->LogDropped();
    ReleaseDevicesOf(client);
    int fd = client->GetSocket();
    sockRemote.compare_exchange_strong(fd, -1);
    lstVELTClient.Remove(client);
}

class Pump {
  public:
    explicit Pump(MessageHandler& messages);
    ~Pump();
    void Run();

  private:
    // One wait and what it found; true when there was work (a peer, a client, a response).
    bool Pass(int timeoutMs);
    bool WaitForListener();
    void WatchListener(int listenFd);
    void AcceptOne(int listenFd);
    int SleepMs(Clock::time_point now) const;

    void Serve(VELTClient* client, uint32_t readiness);
    bool Output(VELTClient* client, bool canWrite, bool& skipRead);
    void WatchOutput(VELTClient* client);
    void ServeMarked();
    void Sweep(bool onlyAwaiting);
    void BoundAllOutput();
    bool MessageTooOld(VELTClient* client);
    void WatchMessageAge(VELTClient* client);
    void UnwatchMessageAge(VELTClient* client);
    void CheckMessageAges();
    bool Register(VELTClient* client);
    void Drop(VELTClient* client);

    MessageHandler& messages;
    PumpWake& wake;
    HeapRelease heap;
    int epfd;
    bool stopping = false;
    int watchedListen = -1;
    bool acceptPaused = false;
    Clock::time_point acceptPausedUntil{};
    Clock::time_point nextSweep{};
    std::unordered_set<VELTClient*> known;  // clients in the epoll set
    // When the unfinished message of each client that has one has had its time: the pump
    // wakes then to look at it, whether or not the peer sends anything more.
    std::set<std::pair<Clock::time_point, VELTClient*>> messageDeadlines;
    epoll_event events[kEventsPerWait];
    int eventCount = 0;
    std::vector<VELTClient*> marked;
};

Pump::Pump(MessageHandler& messages) : messages(messages), wake(ThePumpWake()) {
    epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) {
        theLog.WriteLine("ThreadComms: epoll_create1 failed (%d)", errno);
        return;
    }
    epoll_event stop{EPOLLIN, {}};
    stop.data.ptr = &stopTag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, hStopEvent.Fd(), &stop);
    epoll_event woken{EPOLLIN, {}};
    woken.data.ptr = &wakeTag;
    epoll_ctl(epfd, EPOLL_CTL_ADD, wake.Fd(), &woken);
}

Pump::~Pump() {
    if (epfd >= 0) close(epfd);
}

void Pump::Run() {
    if (epfd < 0) {
        hStopEvent.Wait(-1);
        return;
    }
    Clock::time_point lastWork{};
    while (!stopping) {
        int listenFd = sockServer.load();
        if (listenFd == -1) {
            if (WaitForListener()) return;
            continue;
        }
        WatchListener(listenFd);
        if (Pass(0)) {
            lastWork = Clock::now();
            continue;
        }
        if (stopping) return;
        Clock::time_point now = Clock::now();
        if (now - lastWork < kSpin) {
            // Soon after work: look again rather than sleep.
            sched_yield();
            continue;
        }
        if (!wake.Sleep()) continue;  // woken meanwhile
        if (Pass(SleepMs(now))) lastWork = Clock::now();
    }
}

// No listening socket (not yet, or no more): nobody is served; waits for the stop or a wake.
bool Pump::WaitForListener() {
    if (watchedListen != -1) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, watchedListen, nullptr);
        watchedListen = -1;
    }
    if (wake.Sleep()) {
        pollfd wait[2] = {{hStopEvent.Fd(), POLLIN, 0}, {wake.Fd(), POLLIN, 0}};
        poll(wait, 2, kNoListenerSleepMs);
        if (wait[1].revents & POLLIN) wake.Drain();
    }
    wake.Begin();
    return hStopEvent.IsSet();
}

void Pump::WatchListener(int listenFd) {
    if (listenFd != watchedListen) {
        if (watchedListen != -1) epoll_ctl(epfd, EPOLL_CTL_DEL, watchedListen, nullptr);
        epoll_event e{EPOLLIN, {}};
        e.data.ptr = &listenTag;
        epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &e);
        watchedListen = listenFd;
        acceptPaused = false;
    }
    if (acceptPaused && Clock::now() >= acceptPausedUntil) {
        epoll_event e{EPOLLIN, {}};
        e.data.ptr = &listenTag;
        epoll_ctl(epfd, EPOLL_CTL_MOD, listenFd, &e);
        acceptPaused = false;
    }
}

int Pump::SleepMs(Clock::time_point now) const {
    Clock::time_point until = nextSweep;
    if (acceptPaused) until = std::min(until, acceptPausedUntil);
    if (!messageDeadlines.empty()) until = std::min(until, messageDeadlines.begin()->first);
    if (until <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    return static_cast<int>(ms);
}

bool Pump::Pass(int timeoutMs) {
    int n = epoll_wait(epfd, events, kEventsPerWait, timeoutMs);
    // Busy again: a wake from now on only marks the state (no write, no wake-up).
    wake.Begin();
    if (n < 0) {
        if (errno == EINTR) return false;
        theLog.WriteLine("ThreadComms: epoll_wait failed (%d)", errno);
        hStopEvent.Wait(kNoListenerSleepMs);
        return false;
    }
    bool work = false;
    eventCount = n;
    for (int i = 0; i < eventCount; ++i) {
        void* tag = events[i].data.ptr;
        if (tag == &stopTag) {
            stopping = true;
            theLog.WriteDeferred();
            return false;
        }
        if (tag == &wakeTag) {
            wake.Drain();
        } else if (tag == &listenTag) {
            work = true;
            if (events[i].events & EPOLLIN) AcceptOne(watchedListen);
        } else if (tag) {
            work = true;
            Serve(static_cast<VELTClient*>(tag), events[i].events);
        }
    }
    eventCount = 0;

    if (ready::Take(marked)) {
        work = true;
        Sweep(true);
    }
    if (!marked.empty()) {
        work = true;
        ServeMarked();
    }
    if (Clock::now() >= nextSweep) {
        Sweep(false);
        nextSweep = Clock::now() + kSweepPeriod;
    }
    CheckMessageAges();
    BoundAllOutput();
    // The "R" lines of the pass's sends, unless a line written since took them along.
    theLog.WriteDeferred();
    return work;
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
    // E.g. out of descriptors: the socket stays readable, so it is not watched for a while.
    acceptPausedUntil = Clock::now() + kAcceptRetryPause;
    acceptPaused = true;
    epoll_event e{0, {}};
    e.data.ptr = &listenTag;
    epoll_ctl(epfd, EPOLL_CTL_MOD, listenFd, &e);
}

void Pump::ServeMarked() {
    for (size_t i = 0; i < marked.size(); ++i) {
        VELTClient* client = marked[i];
        if (!client) continue;  // dropped meanwhile
        if (!known.count(client) && !(Listed(client) && Register(client))) continue;
        Serve(client, 0);
    }
    marked.clear();
}

// Every listed client (or only those awaiting a response): newly listed ones are watched,
// and each is served as a pass always served it (expiry, responses, output limits).
void Pump::Sweep(bool onlyAwaiting) {
    for (VELTClient* client : SnapshotClients()) {
        if (onlyAwaiting && client->pendingCount.load(std::memory_order_acquire) == 0) continue;
        if (!known.count(client) && !Register(client)) continue;
        Serve(client, 0);
    }
}

// Output queued for all clients together past its bound: the client whose output has waited
// longest unsent is dropped, one after the other until the total is within the bound again.
// The outbound link is never the one dropped. Done between the pass's clients, so no client
// the pass still holds is dropped under it.
void Pump::BoundAllOutput() {
    while (VELTClient::AllOutputBytes() > MaxQueuedBytes()) {
        VELTClient* oldest = nullptr;
        Clock::time_point oldestAt{};
        {
            std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
            for (int i = 0; i < lstVELTClient.Count(); ++i) {
                VELTClient* client = lstVELTClient.Get(i);
                Clock::time_point at;
                if (client->IsRemote() || !client->OldestQueuedAt(at)) continue;
                if (!oldest || at < oldestAt) {
                    oldest = client;
                    oldestAt = at;
                }
            }
        }
        if (!oldest) return;  // only the outbound link has output waiting
        auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - oldestAt);
        theLog.WriteLine(
            "Client %s dropped: more than %zu bytes of output waiting for all clients, its own "
            "the longest (%lld ms)",
            oldest->GetPeer(), MaxQueuedBytes(), static_cast<long long>(waited.count()));
        ResetConnection(oldest);
        Drop(oldest);
    }
}

bool Pump::Register(VELTClient* client) {
    epoll_event e{EPOLLIN, {}};
    e.data.ptr = client;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, client->GetSocket(), &e) != 0) {
        theLog.WriteLine("Client %s dropped: its socket cannot be watched (%d)", client->GetPeer(),
                         errno);
        Drop(client);
        return false;
    }
    client->watchingOutput = false;
    known.insert(client);
    return true;
}

void Pump::Serve(VELTClient* client, uint32_t readiness) {
    ready::SetServing(client);
    bool lost = false;
    bool skipRead = false;
    if (client->IsIdleExpired()) client->Enqueue(BuildEvent(0, "Released", nullptr, nullptr));
    if (readiness & (EPOLLOUT | EPOLLERR | EPOLLHUP)) client->socketFull = false;
    lost = Output(client, !client->socketFull, skipRead);

    if (!lost && !skipRead && (readiness & (EPOLLIN | EPOLLERR | EPOLLHUP))) {
        int got = client->Receive(messages);
        if (messages.TakeFreedMuch()) heap.Note();
        if (got == kReceiveOverflow) ResetConnection(client);
        if (got != kReceiveNothing && got <= 0)
            lost = true;
        else if (got > 0)
            lost = Output(client, !client->socketFull, skipRead);  // the replies at once
        if (!lost && MessageTooOld(client)) {
            ResetConnection(client);
            lost = true;
        }
    }
    ready::SetServing(nullptr);
    if (lost) {
        Drop(client);
    } else {
        WatchOutput(client);
        WatchMessageAge(client);
    }
}

// A message still unfinished when its time is up, every byte its sender sent read (the
// sender is behind, not the server: a long message on a busy server takes many passes, each
// reading one receive's worth).
bool Pump::MessageTooOld(VELTClient* client) {
    if (!client->MessageOpen()) return false;
    auto age = Clock::now() - client->messageBegan;
    if (age < MessageTime() || !SocketDrained(*client)) return false;
    theLog.WriteLine(
        "Client %s dropped: a message still incomplete %lld ms after its first byte",
        client->GetPeer(),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count()));
    return true;
}

// The pump is woken when the client's unfinished message has had its time (once per
// message; after that the reads of its bytes look at it).
void Pump::WatchMessageAge(VELTClient* client) {
    if (!client->MessageOpen()) {
        UnwatchMessageAge(client);
        return;
    }
    if (client->watchedBegan == client->messageBegan) return;
    UnwatchMessageAge(client);
    client->watchedBegan = client->messageBegan;
    messageDeadlines.insert({client->messageBegan + MessageTime(), client});
    client->ageWatched = true;
}

void Pump::UnwatchMessageAge(VELTClient* client) {
    if (client->ageWatched) messageDeadlines.erase({client->watchedBegan + MessageTime(), client});
    client->ageWatched = false;
}

void Pump::CheckMessageAges() {
    Clock::time_point now = Clock::now();
    while (!messageDeadlines.empty() && messageDeadlines.begin()->first <= now) {
        VELTClient* client = messageDeadlines.begin()->second;
        messageDeadlines.erase(messageDeadlines.begin());
        client->ageWatched = false;
        // Bytes still waiting in its socket: the read of them looks again.
        if (MessageTooOld(client)) {
            ResetConnection(client);
            Drop(client);
        }
    }
}

// Collects the responses, sends what the socket takes and applies the output limits. True
// when the client is lost; skipRead when an idle client was released and must not be read.
bool Pump::Output(VELTClient* client, bool canWrite, bool& skipRead) {
    if (!client->BuildResponses() && !HasQueuedOutput(*client)) {
        client->stalled = false;
        return false;
    }
    int sent = 0;
    if (canWrite) {
        sent = client->Flush(true);
        if (sent < 0) return true;
        client->socketFull = HasQueuedOutput(*client);
    }
    Clock::time_point now = Clock::now();
    if (sent > 0 || !HasQueuedOutput(*client)) {
        client->stalled = false;
    } else if (!client->stalled) {
        client->stalled = true;
        client->stalledSince = now;
    } else if (now - client->stalledSince > Scaled(kStallLimit)) {
        theLog.WriteLine("Client %s dropped: no output taken for %lld ms", client->GetPeer(),
                         static_cast<long long>(Scaled(kStallLimit).count()));
        ResetConnection(client);
        return true;
    }
    if (BacklogBytes(*client) > MaxBacklogBytes()) {
        theLog.WriteLine("Client %s dropped: more than %zu bytes of output waiting",
                         client->GetPeer(), MaxBacklogBytes());
        ResetConnection(client);
        return true;
    }
    if (client->IsIdleExpired() && !HasQueuedOutput(*client)) {
        client->ShutdownSend();
        skipRead = true;
    }
    return false;
}

// Room to write is watched only while output waits.
void Pump::WatchOutput(VELTClient* client) {
    bool want = HasQueuedOutput(*client);
    if (want == client->watchingOutput) return;
    uint32_t interest = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
    epoll_event e{interest, {}};
    e.data.ptr = client;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, client->GetSocket(), &e) == 0) client->watchingOutput = want;
}

void Pump::Drop(VELTClient* client) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, client->GetSocket(), nullptr);
    known.erase(client);
    UnwatchMessageAge(client);
    // Whatever this pass still holds of the client goes with it.
    for (int i = 0; i < eventCount; ++i)
        if (events[i].data.ptr == client) events[i].data.ptr = nullptr;
    std::replace(marked.begin(), marked.end(), client, static_cast<VELTClient*>(nullptr));
    DropClient(client);
    heap.Note();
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
    ThePumpWake().Wake();
}

unsigned ThreadComms(void* arg) {
    // Started by the listener, which checked the run.
    Pump pump(*static_cast<const ServerRun*>(arg)->messages);
    pump.Run();
    return 0;
}
