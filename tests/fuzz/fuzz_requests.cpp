// The request path at full speed: bytes from three peers (two local clients and the outbound
// link) -> framing (the client's Frame) -> parser -> request handlers -> replies, against
// devices of a plug-in that answers inside invoke (sync_device.cpp). No thread, no socket,
// no wait: an input runs from its first byte to its last reply on this thread. Every text
// queued for a peer must be one well-formed XML document (read as ISO-8859-1) whose element
// is one the protocol sends.
//
// The input is the byte stream of the first local client, cut into messages at each NUL,
// except that a message whose first byte is 0x01 comes from the second local client and
// one whose first byte is 0x02 from the outbound link (that byte is not sent). A peer's run
// of messages arrives in pieces whose size depends on the input, so message boundaries fall
// anywhere within a piece; after each piece the devices' responses are collected, as the
// pump does after each receive.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/client_io.h"
#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host/loader.h"
#include "message_path.h"
#include "platform/registry.h"
#include "requests/message_dispatch.h"

namespace {

const int kPeers = 3;

HostCallbacks* host = nullptr;
ClientMessages* messages = nullptr;

// Devices 100 and 101 answer, 102 is out of service, 103 is not ready (not listed by Disco).
void LoadDevices() {
    struct Device {
        const char* name;
        const char* status;
        int ready;
    } devices[] = {
        {"Sync1", nullptr, 1}, {"Sync2", nullptr, 1}, {"Sync3", "Error", 1}, {"Sync4", nullptr, 0}};
    for (const Device& d : devices) {
        std::string key = std::string(kProductKey) + "\\" + d.name;
        reg::CreateKey(key);
        reg::SetString(key, "", VELT_SYNC_DEVICE_PATH);
        if (d.status) reg::SetString(key, "Status", d.status);
        reg::SetDword(key, "Ready", static_cast<uint32_t>(d.ready));
        auto* device = new VELTDriver(host, d.name, VELT_SYNC_DEVICE_PATH);
        if (!device->Ready() || !lstVELTDriver.Add(device)) {
            fprintf(stderr, "device %s did not load from %s\n", d.name, VELT_SYNC_DEVICE_PATH);
            abort();
        }
    }
}

VELTClient* NewPeer(int index) {
    if (index == 2) return new VELTClient(-1, nullptr);  // the outbound link
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(50000 + index));
    return new VELTClient(-1, &address);
}

struct Peer {
    VELTClient* client = nullptr;
    bool lost = false;
};

// One message of the input: the peer it comes from and its bytes, NUL included (the last
// one may lack it).
struct Message {
    int peer;
    const uint8_t* bytes;
    size_t size;
};

std::vector<Message> Messages(const uint8_t* data, size_t size) {
    std::vector<Message> out;
    size_t at = 0;
    while (at < size) {
        int peer = 0;
        if (data[at] == 1 || data[at] == 2) peer = data[at++];
        size_t end = at;
        while (end < size && data[end] != 0) ++end;
        if (end < size) ++end;  // the NUL
        out.push_back(Message{peer, data + at, end - at});
        at = end;
    }
    return out;
}

void CollectResponses(Peer (&peers)[kPeers]) {
    for (Peer& p : peers)
        if (!p.lost) p.client->BuildResponses();
}

// A peer dropped as the pump drops a lost one.
void Drop(Peer& p) {
    ReleaseDevicesOf(p.client);
    lstVELTClient.Remove(p.client);
    p.client = nullptr;
    p.lost = true;
}

// Whatever a device still holds for no one is dropped, so every input starts alike.
void SettleDevices() {
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    for (int i = 0; i < lstVELTDriver.Count(); ++i) {
        VELTDriver* driver = lstVELTDriver.Get(i);
        VECTOR_PARAMETERS none;
        driver->invoke("", none);
        char action[64];
        VECTOR_PARAMETERS params;
        int code = 0;
        while (driver->getResponse(action, params, code, true)) params.Clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseScratchRegistry();
    host = new HostCallbacks();
    messages = new ClientMessages();
    LoadDevices();
    // At exit the devices go before the registry layer's statics do (the server empties its
    // lists when it stops; here libFuzzer simply exits).
    atexit([] {
        lstVELTClient.DeleteAll();
        lstVELTDriver.DeleteAll();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Peer peers[kPeers];
    for (int i = 0; i < kPeers; ++i) {
        peers[i].client = NewPeer(i);
        if (!lstVELTClient.Add(peers[i].client)) abort();
    }
    peers[2].client->SetKeepConnection(true);

    size_t piece = 1 + (size * 2654435761u >> 7) % 1500;
    std::vector<Message> input = Messages(data, size);
    for (size_t m = 0; m < input.size();) {
        // The run of messages of one peer, as one stream of bytes.
        Peer& peer = peers[input[m].peer];
        std::string run;
        size_t next = m;
        for (; next < input.size() && input[next].peer == input[m].peer; ++next)
            run.append(reinterpret_cast<const char*>(input[next].bytes), input[next].size);
        m = next;
        for (size_t at = 0; at < run.size() && !peer.lost; at += piece) {
            size_t n = run.size() - at < piece ? run.size() - at : piece;
            if (!peer.client->Frame(run.data() + at, n, *messages)) {
                CheckQueuedReplies(*peer.client);
                Drop(peer);
            }
            CollectResponses(peers);
        }
    }
    CollectResponses(peers);

    for (Peer& p : peers) {
        if (p.lost) continue;
        CheckQueuedReplies(*p.client);
        Drop(p);
    }
    SettleDevices();
    SettleReplyCheck();
    return 0;
}
