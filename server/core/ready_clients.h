#pragma once
// The clients the I/O pump must look at besides those whose socket is ready: a text was
// queued for them, a client was listed, or a device whose response they await set it. Each
// mark wakes the pump; the pump takes the marked clients in one go, so a response or a queued
// text costs the pump the same whatever the number of clients.
//
// A client is listed here at most once until the pump takes it. A client being deleted
// leaves every list here (its destructor calls Forget), so a pointer the pump takes is alive.
// The lock of this list is taken last of all (after the client list's, a client's pending
// lock and a client's queue lock).
#include <vector>

class VELTClient;

namespace ready {

// Any thread: the client has something for the pump. On the pump's thread the client the
// pump is serving is not marked (the pump sends its output before it leaves it).
void Mark(VELTClient* client);
// A device thread: the device of the id set a response. The client that awaits it is
// marked; a device awaited by nobody known here makes the pump ask every client.
void ResponseSet(int deviceId);
// The client awaits the response of a device of the id (and is marked, so a response set
// before this call is collected too); StopAwaiting undoes one such call. Kept by the client's
// pending set, so the entries follow it exactly.
void Await(int deviceId, VELTClient* client);
void StopAwaiting(int deviceId, VELTClient* client);
// The clients awaiting a device of the id.
std::vector<VELTClient*> Awaiting(int deviceId);
// The client is being deleted.
void Forget(VELTClient* client);

// The pump: moves the marked clients into taken (emptied first); true when a device set a
// response that no listed client was known to await.
bool Take(std::vector<VELTClient*>& taken);
// The pump: the client it is serving now (nullptr between clients).
void SetServing(VELTClient* client);

}  // namespace ready
