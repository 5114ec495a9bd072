#include "core/ready_clients.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/client.h"
#include "core/pump_wake.h"

namespace ready {

namespace {

struct State {
    std::mutex lock;
    std::vector<VELTClient*> marked;
    // One entry per device a client awaits, by the device's id (two devices may be configured
    // with one id: then each of their clients is marked).
    std::unordered_multimap<int, VELTClient*> awaiting;
    bool unknownResponse = false;
};

State& Shared() {
    // Never destroyed: clients are still deleted while the process exits.
    static State* state = new State();
    return *state;
}

thread_local VELTClient* serving = nullptr;

// Under the lock.
void MarkLocked(State& s, VELTClient* client) {
    if (client->markedReady.exchange(true)) return;
    s.marked.push_back(client);
}

}  // namespace

void Mark(VELTClient* client) {
    if (client == serving) return;
    // Listed already: the pump has been woken for it and has not taken it yet.
    if (client->markedReady.load()) return;
    State& s = Shared();
    {
        std::lock_guard<std::mutex> g(s.lock);
        MarkLocked(s, client);
    }
    ThePumpWake().Wake();
}

void ResponseSet(int deviceId) {
    State& s = Shared();
    {
        std::lock_guard<std::mutex> g(s.lock);
        auto range = s.awaiting.equal_range(deviceId);
        if (range.first == range.second) s.unknownResponse = true;
        for (auto it = range.first; it != range.second; ++it) MarkLocked(s, it->second);
    }
    ThePumpWake().Wake();
}

void Await(int deviceId, VELTClient* client) {
    State& s = Shared();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.awaiting.emplace(deviceId, client);
    }
    Mark(client);
}

void StopAwaiting(int deviceId, VELTClient* client) {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    auto range = s.awaiting.equal_range(deviceId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second != client) continue;
        s.awaiting.erase(it);
        return;
    }
}

std::vector<VELTClient*> Awaiting(int deviceId) {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<VELTClient*> clients;
    auto range = s.awaiting.equal_range(deviceId);
    for (auto it = range.first; it != range.second; ++it) clients.push_back(it->second);
    return clients;
}

void Forget(VELTClient* client) {
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    s.marked.erase(std::remove(s.marked.begin(), s.marked.end(), client), s.marked.end());
    for (auto it = s.awaiting.begin(); it != s.awaiting.end();)
        it = it->second == client ? s.awaiting.erase(it) : std::next(it);
}

bool Take(std::vector<VELTClient*>& taken) {
    taken.clear();
    State& s = Shared();
    std::lock_guard<std::mutex> g(s.lock);
    taken.swap(s.marked);
    for (VELTClient* client : taken) client->markedReady.store(false);
    bool unknown = s.unknownResponse;
    s.unknownResponse = false;
    return unknown;
}

void SetServing(VELTClient* client) {
    serving = client;
}

}  // namespace ready
