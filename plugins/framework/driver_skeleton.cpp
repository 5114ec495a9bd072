// The driver base: request/response hand-over between the server's thread and the
// driver's worker thread, and the worker thread itself.
#include "driver_skeleton.h"

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <string>

#include "response_notify.h"
#include "velt/exception_text.h"
#include "velt/time_scale.h"
#include "worker_abandon.h"

namespace {
// The pause after a fault in device code before the worker tries again (a retry timer, so
// it runs shorter under a test's time scale).
int FaultPauseMs() {
    return ScaledMs(1000);
}
}  // namespace

CDriverSkeleton::CDriverSkeleton(VeltServer* server, int id, const char* name)
    : iDeviceId(id), pHost(server) {
    CopyName(szDeviceName, name);
    // The worker waits for StartWorker, so the device object is complete before the
    // worker makes its first virtual call.
    thread = std::thread(&CDriverSkeleton::ThreadDriver, this);
    pServer = server;
}

CDriverSkeleton::~CDriverSkeleton() {
    // The device class is gone already: nothing may reach it through its hook any more.
    SetWakeHook(nullptr);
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
    NameWorkerThread();
    int index = iActiveThreads.fetch_add(1);
    // Until inicio and readConfig have passed, the device stays in its first state.
    if (UntilPassed("inicio", [&] { inicio(index); }))
        UntilPassed("readConfig", [&] { readConfig(); });
    while (!bStop) {
        if (Guarded("process", [&] { process(); })) continue;
        FailTakenRequest();
        OperationPause(FaultPauseMs());
    }
    int running = iActiveThreads.fetch_sub(1) - 1;
    Guarded("fin", [&] { fin(running); });
    std::lock_guard<std::mutex> g(csDriver);
    bWorkerEnded = true;
    cvDriver.notify_all();
}

// "dev " and the start of the device name, as ps, top and a debugger show the thread.
void CDriverSkeleton::NameWorkerThread() {
    std::string name = std::string("dev ") + szDeviceName;
    name.resize(name.size() < 15 ? name.size() : 15);  // the system keeps 15 bytes
    pthread_setname_np(pthread_self(), name.c_str());
}

template <class Operation>
bool CDriverSkeleton::Guarded(const char* stage, Operation operation) {
    return RunCatching(operation, [&](const std::string& what) { ReportFault(stage, what); });
}

template <class Operation>
bool CDriverSkeleton::UntilPassed(const char* stage, Operation operation) {
    for (;;) {
        if (Guarded(stage, operation)) return true;
        if (!OperationPause(FaultPauseMs())) return false;
    }
}

void CDriverSkeleton::ReportFault(const char* stage, const std::string& what) {
    std::string text = std::string("Device ") + szDeviceName + ": " + stage + " failed: " + what;
    std::string line = faultLog.Note(text, FaultLog::Clock::now());
    if (!line.empty() && pHost) pHost->writeLog(line.c_str());
}

// The request the device had taken is answered, so that its client does not wait for ever.
void CDriverSkeleton::FailTakenRequest() {
    bool taken;
    {
        std::lock_guard<std::mutex> g(csDriver);
        taken = uTakenSeq != 0;
    }
    if (taken) setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
}

void CDriverSkeleton::StartWorker() {
    std::lock_guard<std::mutex> g(csDriver);
    bStarted = true;
    cvDriver.notify_all();
}

void CDriverSkeleton::RequestStop() {
    {
        std::lock_guard<std::mutex> g(csDriver);
        if (uRequestSeq != 0) bCancelCommand = true;
        bStop = true;
        Wake();
    }
    CallWakeHook();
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

void CDriverSkeleton::WakeAfterUnlock(std::unique_lock<std::mutex>& l) {
    ++uWakeCount;
    // Told after the lock is released, the worker finds it free when it wakes rather than
    // wake only to wait for it again.
    l.unlock();
    cvDriver.notify_all();
}

void CDriverSkeleton::SetWakeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(csWakeHook);
    wakeHook = std::move(hook);
}

void CDriverSkeleton::CallWakeHook() {
    std::lock_guard<std::mutex> g(csWakeHook);
    if (wakeHook) wakeHook();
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
    if (Post(action, params)) CallWakeHook();
    return true;
}

bool CDriverSkeleton::Post(const char* action, VECTOR_PARAMETERS& params) {
    std::unique_lock<std::mutex> l(csDriver);
    if (!action || !*action) {
        // Cancel: a request still waiting is withdrawn; one the device is working on
        // keeps its place and the device is told to give it up.
        if (uRequestSeq == 0) return false;
        if (bRequestTaken) {
            bCancelCommand = true;
            WakeAfterUnlock(l);
            return true;
        }
        EmptyRequestSlot();
        return false;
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
    WakeAfterUnlock(l);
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

bool CDriverSkeleton::OperationPause(int ms, bool endOnCancel) {
    std::unique_lock<std::mutex> l(csDriver);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    bool ended = cvDriver.wait_until(
        l, until, [&] { return bStop.load() || (endOnCancel && bCancelCommand.load()); });
    return !ended;
}
