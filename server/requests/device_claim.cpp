// A device answers the client that invoked it, never a client that invoked it earlier.
#include "requests/device_claim.h"

#include <mutex>

#include "core/globals.h"
#include "core/ready_clients.h"

void ClaimDevice(VELTDriver* driver, VELTClient* invoker) {
    bool invokerAwaited = invoker->IsPending(driver);
    {
        // Only the clients awaiting a device of this id can hold it in their pending set.
        std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
        for (VELTClient* client : ready::Awaiting(driver->Id()))
            if (client != invoker) client->RemovePending(driver);
    }
    char action[64] = {};
    VECTOR_PARAMETERS params;
    int code = 0;
    if (!driver->getResponse(action, params, code, true)) return;
    if (!invokerAwaited) return;  // an earlier client's response: nobody gets it now
    action[sizeof action - 1] = '\0';
    invoker->RemovePending(driver);
    invoker->QueueResponse(driver, action, params, code);
}
