// Client sessions: output queue, pending responses, response collection, subscriptions.
#include "core/client.h"

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/ready_clients.h"
#include "host/velt_driver.h"
#include "protocol/replies.h"

namespace {
std::atomic<void (*)(VELTClient*)> enqueueNotify{nullptr};
}

void VELTClient::SetEnqueueNotify(void (*notify)(VELTClient*)) {
    enqueueNotify.store(notify);
}

VELTClient::VELTClient(int socket, const sockaddr_in* peer)
    : sock(socket), activity(time(nullptr)), bLink(peer == nullptr) {
    if (peer) {
        const unsigned char* a = reinterpret_cast<const unsigned char*>(&peer->sin_addr.s_addr);
        snprintf(szPeer, sizeof szPeer, "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3],
                 ntohs(peer->sin_port));
    } else {
        snprintf(szPeer, sizeof szPeer, "0.0.0.0:0");
    }
}

std::atomic<size_t> VELTClient::allOutputBytes{0};

size_t VELTClient::AllOutputBytes() {
    return allOutputBytes.load(std::memory_order_relaxed);
}

VELTClient::~VELTClient() {
    ready::Forget(this);
    allOutputBytes.fetch_sub(outputBytes, std::memory_order_relaxed);
    if (sock >= 0) close(sock);
}

// ---- output queue ----------------------------------------------------------------------

void VELTClient::Push(OutText text, bool isEvent) {
    size_t bytes = text.Size() + 1;
    {
        std::lock_guard<std::mutex> g(queueLock);
        output.push_back(QueuedText{std::move(text), isEvent, std::chrono::steady_clock::now()});
        queuedTexts.store(output.size(), std::memory_order_release);
        outputBytes += bytes;
        allOutputBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    if (void (*notify)(VELTClient*) = enqueueNotify.load()) notify(this);
}

void VELTClient::Enqueue(OutText text) {
    Push(std::move(text), false);
}

void VELTClient::EnqueueEvent(std::string text) {
    Push(OutText(std::move(text)), true);
}

void VELTClient::ClearQueue() {
    std::lock_guard<std::mutex> g(queueLock);
    // Every request clears the queue: most find nothing to drop.
    bool anyEvent = false;
    for (size_t i = outputFrontSent > 0 ? 1 : 0; i < output.size() && !anyEvent; ++i)
        anyEvent = output[i].isEvent;
    if (!anyEvent) return;
    std::deque<QueuedText> kept;
    size_t keptBytes = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        bool partlySent = i == 0 && outputFrontSent > 0;
        if (output[i].isEvent && !partlySent) continue;
        keptBytes += output[i].text.Size() + 1;
        kept.push_back(std::move(output[i]));
    }
    output.swap(kept);
    allOutputBytes.fetch_sub(outputBytes - keptBytes, std::memory_order_relaxed);
    outputBytes = keptBytes;
    queuedTexts.store(output.size(), std::memory_order_release);
}

bool VELTClient::HasOutput() const {
    return queuedTexts.load(std::memory_order_acquire) > 0;
}

bool VELTClient::OldestQueuedAt(std::chrono::steady_clock::time_point& at) const {
    std::lock_guard<std::mutex> g(queueLock);
    if (output.empty()) return false;
    at = output.front().queuedAt;
    return true;
}

std::vector<std::string> VELTClient::QueuedTexts() const {
    std::lock_guard<std::mutex> g(queueLock);
    std::vector<std::string> texts;
    for (const QueuedText& q : output) texts.push_back(q.text.ToString());
    return texts;
}

// ---- pending responses -----------------------------------------------------------------

void VELTClient::AddPending(VELTDriver* driver) {
    std::lock_guard<std::mutex> g(pendingLock);
    for (VELTDriver* d : pending)
        if (d == driver) return;
    pending.push_back(driver);
    pendingCount.store(pending.size(), std::memory_order_release);
    ready::Await(driver->Id(), this);
}

bool VELTClient::RemovePending(VELTDriver* driver) {
    std::lock_guard<std::mutex> g(pendingLock);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (*it != driver) continue;
        pending.erase(it);
        pendingCount.store(pending.size(), std::memory_order_release);
        ready::StopAwaiting(driver->Id(), this);
        return true;
    }
    return false;
}

bool VELTClient::IsPending(VELTDriver* driver) const {
    std::lock_guard<std::mutex> g(pendingLock);
    for (VELTDriver* d : pending)
        if (d == driver) return true;
    return false;
}

bool VELTClient::BuildResponses() {
    // The pump asks every client on every pass; most wait for no response.
    if (pendingCount.load(std::memory_order_acquire) == 0) return HasOutput();
    {
        // Held for the whole walk, so a driver cannot be dropped (and deleted) by another
        // thread while it is being asked.
        std::lock_guard<std::mutex> g(pendingLock);
        size_t i = 0;
        while (i < pending.size()) {
            VELTDriver* driver = pending[i];
            char action[64] = {};
            VECTOR_PARAMETERS params;
            int code = 0;
            if (!driver->getResponse(action, params, code, true)) {
                ++i;
                continue;
            }
            action[sizeof action - 1] = '\0';
            QueueResponse(driver, action, params, code);
            pending.erase(pending.begin() + i);
            pendingCount.store(pending.size(), std::memory_order_release);
            ready::StopAwaiting(driver->Id(), this);
            i = 0;
        }
    }
    return HasOutput();
}

namespace {

// Values from this size on are worth a short wait rather than a copy.
const int kLargeValue = 256 * 1024;
// The longest the pump waits for a device to let go of its answer.
const auto kLetGoWait = std::chrono::microseconds(200);

// A device's worker lets go of its own list of an answer right after handing the answer over
// (the list goes out of scope). A large value the device still holds would be copied into the
// reply rather than taken over (BuildResponseReply), which costs milliseconds: the worker is
// given a moment, with the processor, to let go first.
void LetDeviceLetGo(const VECTOR_PARAMETERS& params) {
    auto until = std::chrono::steady_clock::now() + kLetGoWait;
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (!p || p->length < kLargeValue) continue;
        while (p->RefCount() > 1 && std::chrono::steady_clock::now() < until) sched_yield();
    }
}

}  // namespace

void VELTClient::QueueResponse(VELTDriver* driver, const char* action, VECTOR_PARAMETERS& params,
                               int code) {
    LetDeviceLetGo(params);
    // Binary values go out in this client's encoding (the text ConvertParameter would give
    // them); a large one is encoded only as it is sent, from the buffer the device filled.
    Enqueue(BuildResponseReply(code, driver->getDeviceId(), action, params, iEncoding));
}

void VELTClient::ConvertParameter(PARAMETER* param, bool binaryWanted) {
    if (!binaryWanted || param->type == iEncoding) return;
    if (param->type >= ENC_HEXA && param->type <= ENC_XXENCODE) {
        // Text encoded in another kind: back to its bytes first.
        int textLength = param->data ? static_cast<int>(strnlen(param->data, param->length)) : 0;
        int byteCount = 0;
        char* bytes =
            DecodeBinary(param->type, param->data ? param->data : "", textLength, &byteCount);
        param->Adopt(bytes, bytes ? byteCount : 0);
        param->type = ENC_BINARY;
    }
    int byteCount = param->length;
    if (param->type == ENC_TEXT && param->data)  // the text's own bytes, without its NUL
        byteCount = static_cast<int>(strnlen(param->data, param->length));
    char* text = EncodeBinary(iEncoding, param->data, param->data ? byteCount : 0);
    param->Adopt(text, text ? static_cast<int>(strlen(text)) + 1 : 0);
    param->type = iEncoding;
}

// ---- subscriptions ---------------------------------------------------------------------

namespace {

uint64_t DeviceBit(int deviceId) {
    return uint64_t{1} << (static_cast<unsigned>(deviceId) % 64);
}

}  // namespace

void VELTClient::AddSubscription(int deviceId) {
    std::lock_guard<std::mutex> g(queueLock);
    auto& slot = subscriptions[deviceId];
    if (!slot) slot.reset(new Subscripcion(deviceId));
    subscribedBits.fetch_or(DeviceBit(deviceId), std::memory_order_release);
}

void VELTClient::RemoveSubscription(int deviceId) {
    std::lock_guard<std::mutex> g(queueLock);
    subscriptions.erase(deviceId);
    uint64_t bits = 0;
    for (const auto& entry : subscriptions) bits |= DeviceBit(entry.first);
    subscribedBits.store(bits, std::memory_order_release);
}

void VELTClient::RegisterEvents(int deviceId, const char* events) {
    std::lock_guard<std::mutex> g(queueLock);
    auto it = subscriptions.find(deviceId);
    if (it == subscriptions.end()) throw ERR_NOT_REQUESTED;
    it->second->Register(events);
}

void VELTClient::UnregisterEvents(int deviceId, const char* events) {
    std::lock_guard<std::mutex> g(queueLock);
    auto it = subscriptions.find(deviceId);
    if (it == subscriptions.end()) throw ERR_NOT_REQUESTED;
    it->second->Unregister(events);
}

bool VELTClient::IsSubscribed(int deviceId, const char* event) {
    std::lock_guard<std::mutex> g(queueLock);
    auto it = subscriptions.find(deviceId);
    if (it == subscriptions.end()) throw ERR_NOT_REQUESTED;
    return it->second->IsRegistered(event);
}

bool VELTClient::HasSubscription(int deviceId) const {
    // Most clients follow none of a device's events: their bit says so without the lock,
    // which every device raising events would otherwise take for every client.
    if (!(subscribedBits.load(std::memory_order_acquire) & DeviceBit(deviceId))) return false;
    std::lock_guard<std::mutex> g(queueLock);
    return subscriptions.count(deviceId) > 0;
}
