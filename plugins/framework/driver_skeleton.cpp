// The driver base: request/response hand-over between the server's thread and the
// driver's worker thread, and the worker thread itself.
#include "driver_skeleton.h"

#include <chrono>
#include <cstring>

#include "response_notify.h"
#include "worker_abandon.h"

CDriverSkeleton::CDriverSkeleton(VeltServer* server, int id, const char* name)
    : iDeviceId(id), pHost(server) {
    CopyName(szDeviceName, name);
    // The worker waits for StartWorker, so the device object is complete before the
    // worker makes its first virtual call.
    thread = std::thread(&CDriverSkeleton::ThreadDriver, this);
    pServer = server;
}

CDriverSkeleton::~CDriverSkeleton() {
    bCancelCommand = true;
    RequestStop();
    if (!thread.joinable()) return;
    if (bAbandoned || !WaitWorker(iWorkerStopWaitMs.load())) {
        // The library's clean-up never deletes a driver whose worker still runs; a
        // driver deleted some other way gets the same protection for its library.
        if (!bAbandoned) AbandonWorker(*this);
        if (thread.joinable()) thread.detach();
    }
}

void CDriverSkeleton::ThreadDriver() {
    {
        std::unique_lock<std::mutex> l(csDriver);
        cvDriver.wait(l, [this] { return bStarted || bStop.load(); });
        if (!bStarted) {
            // Stopped before it was ever started (the device's construction failed).
            bWorkerEnded = true;
            cvDriver.notify_all();
            return;
        }
    }
    int index = iActiveThreads.fetch_add(1);
    inicio(index);
    readConfig();
    while (!bStop) process();
    int running = iActiveThreads.fetch_sub(1) - 1;
    fin(running);
    std::lock_guard<std::mutex> g(csDriver);
    bWorkerEnded = true;
    cvDriver.notify_all();
}

void CDriverSkeleton::StartWorker() {
    std::lock_guard<std::mutex> g(csDriver);
    bStarted = true;
    cvDriver.notify_all();
}

void CDriverSkeleton::RequestStop() {
    std::lock_guard<std::mutex> g(csDriver);
    if (uRequestSeq != 0) bCancelCommand = true;
    bStop = true;
    Wake();
}

bool CDriverSkeleton::WaitWorker(int ms) {
    std::unique_lock<std::mutex> l(csDriver);
    bool ended = cvDriver.wait_for(l, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                   [this] { return bWorkerEnded; });
    l.unlock();
    if (ended && thread.joinable()) thread.join();
    return ended;
}

void CDriverSkeleton::Wake() {
    ++uWakeCount;
    cvDriver.notify_all();
}

void CDriverSkeleton::EmptyRequestSlot() {
    actRequest.name[0] = '\0';
    actRequest.params.Clear();
    uRequestSeq = 0;
    bRequestTaken = false;
    bRequestPending = false;
    bRequestWaiting = false;
}

bool CDriverSkeleton::invoke(const char* action, VECTOR_PARAMETERS& params) {
    std::lock_guard<std::mutex> g(csDriver);
    if (!action || !*action) {
        // Cancel: a request still waiting is withdrawn; one the device is working on
        // keeps its place and the device is told to give it up.
        if (uRequestSeq == 0) return true;
        if (bRequestTaken) {
            bCancelCommand = true;
            Wake();
        } else {
            EmptyRequestSlot();
        }
        return true;
    }
    if (uRequestSeq != 0) bCancelCommand = true;  // the pending request is replaced
    // A response still uncollected belongs to an earlier request; the server has already
    // handed it to its own client if that client is the one invoking now. Dropping it here,
    // under the lock, means the new request's client can never receive it as its own.
    if (bResponseReady) {
        actResponse.params.Clear();
        actResponse.name[0] = '\0';
        bResponseReady = false;
    }
    CopyName(actRequest.name, action);
    if (&params != &actRequest.params) actRequest.params = params;
    uRequestSeq = uNextSeq++;
    bRequestTaken = false;
    bRequestPending = true;
    bRequestWaiting = true;
    Wake();
    return true;
}

bool CDriverSkeleton::waitRequest(VECTOR_PARAMETERS& params, bool noWait) {
    std::unique_lock<std::mutex> l(csDriver);
    if (uTakenSeq != 0) {
        // Asking again without answering: the device gave the request up.
        if (uRequestSeq == uTakenSeq) EmptyRequestSlot();
        uTakenSeq = 0;
        szTaken[0] = '\0';
    }
    for (;;) {
        if (uRequestSeq != 0 && !bRequestTaken) {
            if (&params != &actRequest.params) params = actRequest.params;
            bRequestTaken = true;
            bRequestWaiting = false;
            uTakenSeq = uRequestSeq;
            memcpy(szTaken, actRequest.name, sizeof szTaken);
            bCancelCommand = false;
            return true;
        }
        if (noWait || bStop) return false;
        cvDriver.wait(l);
    }
}

void CDriverSkeleton::AbandonRequest() {
    std::lock_guard<std::mutex> g(csDriver);
    if (uTakenSeq != 0 && uRequestSeq == uTakenSeq) EmptyRequestSlot();
    uTakenSeq = 0;
    szTaken[0] = '\0';
}

bool CDriverSkeleton::setResponse(VECTOR_PARAMETERS& params, int code) {
    bool delivered = false;
    {
        std::lock_guard<std::mutex> g(csDriver);
        // Only the request the device took is answered, and only while it still holds
        // the slot: the answer to a replaced request never goes out under another name.
        if (uTakenSeq != 0 && uRequestSeq == uTakenSeq) {
            iResultCode = code;
            memcpy(actResponse.name, actRequest.name, sizeof actResponse.name);
            if (&params != &actResponse.params) actResponse.params = params;
            EmptyRequestSlot();
            bResponseReady = true;
            delivered = true;
            cvDriver.notify_all();
        }
        uTakenSeq = 0;
        szTaken[0] = '\0';
        bCancelCommand = false;
    }
    if (delivered) NotifyResponse(iDeviceId);
    return true;
}

bool CDriverSkeleton::getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut,
                                  bool noWait) {
    if (noWait && (bStop || !bResponseReady)) return false;
    std::unique_lock<std::mutex> l(csDriver);
    while (!bStop && !bResponseReady) {
        if (noWait) return false;
        cvDriver.wait(l);
    }
    if (bStop) return false;
    codeOut = iResultCode;
    memcpy(actionOut, actResponse.name, sizeof actResponse.name);
    paramsOut = actResponse.params;
    actResponse.params.Clear();
    actResponse.name[0] = '\0';
    bResponseReady = false;
    return true;
}

bool CDriverSkeleton::Pause(int ms) {
    std::unique_lock<std::mutex> l(csDriver);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    bool woken =
        cvDriver.wait_until(l, until, [this] { return bStop.load() || uWakeCount != uWakeSeen; });
    uWakeSeen = uWakeCount;
    return !woken;
}
