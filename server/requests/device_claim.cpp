// A device answers the client that invoked it, never a client that invoked it earlier.
#include "requests/device_claim.h"

#include <mutex>

#include "core/globals.h"

void ClaimDevice(VELTDriver* driver, VELTClient* invoker) {
    bool invokerAwaited = invoker->IsPending(driver);
    {
        std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
        for (int i = 0; i < lstVELTClient.Count(); ++i) {
            VELTClient* client = lstVELTClient.Get(i);
            if (client != invoker) client->RemovePending(driver);
        }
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
