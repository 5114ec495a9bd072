// The message path end to end: bytes from a peer over a socket -> framing (the client's
// Receive) -> parser -> request handlers, against a scripted device whose worker thread
// answers with fixed well-formed parameters and events (fuzz_requests covers the same path
// many times faster against a device that answers at once). Every text the server queues for the
// peer must be one well-formed XML document (read as ISO-8859-1) whose element is one the protocol
// sends.
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/client.h"
#include "core/client_io.h"
#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host/loader.h"
#include "message_path.h"
#include "platform/registry.h"
#include "protocol/replies.h"
#include "requests/message_dispatch.h"

namespace {

HostCallbacks* host = nullptr;
ClientMessages* messages = nullptr;

void Configure(const std::string& device, const std::string& library) {
    std::string key = std::string(kProductKey) + "\\" + device;
    reg::CreateKey(key);
    reg::SetString(key, "", library);
    // Fixed answers: every value is well-formed once the server escapes attribute values;
    // long and binary values go into Params, a repeated name too, the event carries a body.
    reg::SetString(key, "action.Read.params",
                   "Tarjeta=00001234;Holder=O'Neil & <Sons>;Holder=]]> & 'Heirs'");
    reg::SetString(key, "action.Read.hex", "Photo=FFD8FF00");
    reg::SetString(key, "action.Read.text", "Long=100");
    reg::SetString(key, "action.Read.bytes", "Blob=300");
    reg::SetString(key, "action.Read.event", "CardRead|00001234|<Card Number='1'/>");
    reg::SetDword(key, "action.Fail.code", 1008);
    reg::SetString(key, "action.Fail.params", "Reason=none");
    reg::SetDword(key, "action.Slow.delay", 2);
    reg::SetString(key, "action.Slow.params", "Done=1");
    // Answers with the request's own parameters after fixed ones whose names the Response
    // element or a request may carry too.
    reg::SetString(key, "action.Echo.params", "Action=Echo;DeviceId=100;Who=first");
    reg::SetDword(key, "action.Echo.echo", 1);
    reg::SetString(key, "SerialNumber", "FZ-0001");
}

// Drops the client as the pump does for a lost peer.
void Drop(VELTClient* client) {
    ReleaseDevicesOf(client);
    lstVELTClient.Remove(client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseScratchRegistry();
    Configure("Fuzz1", VELT_SCRIPTED_PATH);
    host = new HostCallbacks();
    messages = new ClientMessages();
    auto* device = new VELTDriver(host, "Fuzz1", VELT_SCRIPTED_PATH);
    if (!device->Ready()) {
        fprintf(stderr, "the scripted device did not load from %s\n", VELT_SCRIPTED_PATH);
        abort();
    }
    if (device->Id() != 100) fprintf(stderr, "note: the device's id is %d\n", device->Id());
    // The device reports "Error" until its worker has started; an input that met it then
    // would be answered "out of service" and never reach the device.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        VECTOR_PARAMETERS status;
        device->getStatus(status);
        PARAMETER* value = status.Find("Value");
        if (value && ParameterText(*value) != "Error") break;
        if (std::chrono::steady_clock::now() > until) {
            fprintf(stderr, "the scripted device did not become ready\n");
            abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lstVELTDriver.Add(device);
    // At exit the device goes before the registry layer's statics do (the server empties
    // its lists when it stops; here libFuzzer simply exits).
    atexit([] {
        lstVELTClient.DeleteAll();
        lstVELTDriver.DeleteAll();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(50000);
    auto* client = new VELTClient(fds[0], &peer);
    lstVELTClient.Add(client);

    // The bytes arrive in pieces whose size depends on the input, so message boundaries
    // fall anywhere within a receive.
    size_t piece = 1 + (size * 2654435761u >> 7) % 1500;
    bool lost = false;
    for (size_t at = 0; at < size && !lost; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        if (send(fds[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) abort();
        for (;;) {
            int got = client->Receive(*messages);
            if (got == kReceiveNothing) break;
            if (got <= 0) {
                lost = true;
                break;
            }
        }
    }

    // Invokes are answered by the device's thread: collect what it finishes. A device that
    // holds no request and runs no action has nothing more to give (a cancelled Invoke is
    // never answered).
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    for (;;) {
        client->BuildResponses();
        bool working = false;
        {
            std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
            for (int i = 0; i < lstVELTDriver.Count(); ++i) {
                VELTDriver* driver = lstVELTDriver.Get(i);
                if (!client->IsPending(driver)) continue;
                VECTOR_PARAMETERS status;
                driver->getStatus(status);
                PARAMETER* value = status.Find("Value");
                PARAMETER* request = status.Find("Pending");
                working = working || (value && ParameterText(*value) == "Busy") ||
                          (request && ParameterText(*request) == "1");
            }
        }
        if (!working || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    client->BuildResponses();

    CheckQueuedReplies(*client);
    Drop(client);
    close(fds[1]);
    SettleReplyCheck();
    return 0;
}
