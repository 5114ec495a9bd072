// The optional export through which the host asks to be told of every finished response.
#include "response_notify.h"

#include <mutex>

#include "driver_skeleton.h"
#include "export.h"

namespace {
std::mutex notifyLock;
ResponseNotifyFunc notifyFunc = nullptr;
void* notifyContext = nullptr;
}  // namespace

VELT_EXPORT void registerResponseNotify(ResponseNotifyFunc notify, void* context) {
    std::lock_guard<std::mutex> g(notifyLock);
    notifyFunc = notify;
    notifyContext = context;
}

void NotifyResponse(int deviceId) {
    ResponseNotifyFunc f;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(notifyLock);
        f = notifyFunc;
        ctx = notifyContext;
    }
    if (f) f(ctx, deviceId);
}
