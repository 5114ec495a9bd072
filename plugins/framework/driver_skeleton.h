#pragma once
// The base of every device driver in a plug-in library: names and ids, the request and
// response slots shared between the server's thread and the driver's worker thread, the
// worker thread itself, and the library-wide objects every plug-in carries.
//
// A plug-in supplies, besides its device class derived from CDriverSkeleton:
//
//   CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name);
//       builds one device object (e.g. `return new MyDriver(server, id, name);`).
//       The exported init registers it and then lets its worker start. A device whose
//       set-up failed calls SetInitError(code) in its constructor: init then throws that
//       code as an int after the registration (the driver stays registered and its
//       worker runs until finish).
//   void DeviceInfo(VECTOR_PARAMETERS& info);
//       appends the device texts "Type", "Tech", "Maker" (and "Operation" where the
//       device has one) with AddTextParameter; getInfo puts "Version" in front of them.
//
// Device code runs on the worker thread: inicio, readConfig, then process again and
// again until bStop is set, then fin. In its ready state process takes a request with
// waitRequest(params, true); when that returns true, RequestName() is the action to
// perform; it finishes the request with setResponse(params, code) (lstEmptyParameters
// for no parameters). Only a request taken with waitRequest can be answered. Each request is handed
// out once: a device that drops the request it took (after bCancelCommand, say) and asks again
// finds nothing until a new request arrives. The idle "sleep" of a device is Pause(ms), which ends
// early when a request arrives, the cancel flag is raised or the driver stops; a device paces
// its own operations with OperationPause(ms), which only stop (or, when asked, cancel) ends.
// A device blocked inside a library call sets a wake hook (SetWakeHook) to be told of a new
// request, a cancel or the stop.
//
// A fault in device code never ends the process: an exception escaping inicio, readConfig,
// process or fin is caught by the worker, which writes one trace line through the host's
// writeLog (the same fault repeating at most once a second, with its count), answers the
// request the device had taken with ERR_OPERATION_FAILURE, pauses one second (ended by
// stop; scaled by VELT_TIME_SCALE) and goes on: process is called again, a failed inicio or
// readConfig is called again until it passes, and after a failed fin the worker ends as usual.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fault_log.h"
#include "velt/contract.h"
#include "velt/errcode.h"
#include "velt/parameter.h"

class CDriverSkeleton : public DLLDriver {
  public:
    CDriverSkeleton(VeltServer* server, int id, const char* name);
    CDriverSkeleton(const CDriverSkeleton&) = delete;
    CDriverSkeleton& operator=(const CDriverSkeleton&) = delete;
    // Stops the worker (cancel and stop flags) and waits for it, at most 10 s.
    virtual ~CDriverSkeleton();

    // --- slots the skeleton implements ---
    const char* getDeviceSN() override { return nullptr; }
    const char* getDeviceName() override { return szDeviceName; }
    int getDeviceId() override { return iDeviceId; }
    bool invoke(const char* action, VECTOR_PARAMETERS& params) override;
    bool getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut,
                     bool noWait) override;

    // --- device-thread operations ---
    // Takes the next request not yet handed out: params shares its elements and true is
    // returned. Without noWait it waits until one arrives (false once bStop is set).
    // Taking a request clears bCancelCommand. Asking again while the request taken
    // before is still unanswered abandons that one (its slot is emptied).
    bool waitRequest(VECTOR_PARAMETERS& params, bool noWait);
    // Answers the request taken by waitRequest with a code and parameters. When that
    // request has been replaced by a newer one meanwhile, the answer is dropped. Clears
    // bCancelCommand. Always true.
    bool setResponse(VECTOR_PARAMETERS& params, int code);
    // Idle wait of up to ms milliseconds. Returns true when the whole time passed; false
    // when it ended early because a request arrived, the cancel flag was raised or the
    // driver is stopping. Each such event cuts one pause short, so a device that cannot
    // take requests yet still pauses normally.
    bool Pause(int ms);
    // Pacing of a device's own operation: waits ms milliseconds and ends early only when
    // the driver stops or, with endOnCancel, when the cancel flag is raised (at once when
    // it is raised already). True when the whole time passed. A request arriving meanwhile
    // does not end it (it still cuts the next Pause short).
    bool OperationPause(int ms, bool endOnCancel = false);
    // A function called when a request arrives, when the cancel flag is raised by the server
    // (a cancel, or a new request replacing a pending one) and when the stop begins, after
    // the slots have changed and outside csDriver, on the thread that caused it (never the
    // worker): e.g. to end a library call the worker is blocked in. It must return quickly
    // and must not call invoke, RequestStop or SetWakeHook. An empty function removes the
    // hook; once SetWakeHook returns, the previous hook is not running and never runs again.
    // The destructor removes it before it stops the worker, so a device that needs its hook
    // to stop is stopped (finish) before it is deleted.
    void SetWakeHook(std::function<void()> hook);

    // Name of the request the device took and has not answered yet ("" when none).
    // Worker thread only.
    const char* RequestName() const { return szTaken; }
    // The request slot holds a request (taken and unanswered, or not yet taken).
    // Any thread; a status built from it reads "Busy" while this is true.
    bool RequestPending() const { return bRequestPending.load(); }
    // The request slot holds a request not yet taken by waitRequest.
    bool RequestWaiting() const { return bRequestWaiting.load(); }
    // The device gives up the request it took without answering it: the slot is emptied
    // (when it still holds that request) and nothing will be answered for it.
    void AbandonRequest();

    // Marks a set-up failure; the exported init throws the code after registration.
    void SetInitError(int code) { iInitError = code; }
    int InitError() const { return iInitError; }

    // --- used by the library's exports ---
    // Lets the worker begin (called by init once the device object is complete).
    void StartWorker();
    // Raises the cancel flag when the slot holds a request, then the stop flag; wakes
    // every waiter. Does not wait.
    void RequestStop();
    // Waits up to ms for the worker to end; true when it has ended (and was joined).
    bool WaitWorker(int ms);
    // The worker did not end in time: it is left running, its library pinned in memory.
    bool Abandoned() const { return bAbandoned; }
    void MarkAbandoned() { bAbandoned = true; }

    // Fields, in the order of the driver record. csDriver guards the slots and
    // iResultCode; device code reaches the request through the operations above.
    std::mutex csDriver;
    char szDeviceName[64];
    int iDeviceId;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bCancelCommand{false};
    std::thread thread;
    VeltServer* pHost;
    ACTION actRequest;
    ACTION actResponse;
    int iResultCode = 0;

  private:
    void ThreadDriver();
    void NameWorkerThread();
    void EmptyRequestSlot();                                // caller holds csDriver
    void Wake();                                            // caller holds csDriver
    void WakeAfterUnlock(std::unique_lock<std::mutex>& l);  // l holds csDriver; released
    void CallWakeHook();                                    // caller holds no lock of the driver
    // invoke's work under csDriver (released before the worker is woken); true when the
    // device is to be woken (a request posted or the cancel flag raised).
    bool Post(const char* action, VECTOR_PARAMETERS& params);
    // Runs a device operation on the worker; false (the fault logged) when it threw.
    template <class Operation>
    bool Guarded(const char* stage, Operation operation);
    // Runs a device operation until it passes, pausing after each fault; false when the
    // driver stopped first.
    template <class Operation>
    bool UntilPassed(const char* stage, Operation operation);
    void ReportFault(const char* stage, const std::string& what);
    void FailTakenRequest();

    std::condition_variable cvDriver;  // slots filled, cancel raised, stop, worker start/end
    uint64_t uNextSeq = 1;
    uint64_t uRequestSeq = 0;    // number of the request in the slot; 0 = none
    bool bRequestTaken = false;  // the request in the slot has been handed out
    uint64_t uTakenSeq = 0;      // number of the request the device took, unanswered
    uint64_t uWakeCount = 0;     // bumped by every event that cuts a Pause short
    uint64_t uWakeSeen = 0;      // worker's last look at uWakeCount (worker only)
    char szTaken[64] = {};       // worker only
    std::atomic<bool> bRequestPending{false};
    std::atomic<bool> bRequestWaiting{false};
    std::atomic<bool> bResponseReady{false};
    std::mutex csWakeHook;  // guards wakeHook; held while it runs
    std::function<void()> wakeHook;
    FaultLog faultLog;  // worker only
    bool bStarted = false;
    bool bWorkerEnded = false;
    bool bAbandoned = false;
    int iInitError = 0;
};

// Every driver init created, in creation order; capacity 100.
extern LST<CDriverSkeleton, 100> lstCDriverSkeleton;
// A list that stays empty: the parameters of a response without parameters.
extern VECTOR_PARAMETERS lstEmptyParameters;
// Worker threads of this library that have started and not yet ended.
extern std::atomic<int> iActiveThreads;
// The host object of this library (set by every driver construction).
extern std::atomic<VeltServer*> pServer;
// How long finish and a driver's destructor wait for a worker to end (10000 ms). A worker
// still running after that is left running and the library is kept loaded for good.
extern std::atomic<int> iWorkerStopWaitMs;

// Appends a text parameter to a list (a copy is stored).
void AddTextParameter(VECTOR_PARAMETERS& list, const char* name, const char* value);
// Appends a binary parameter to a list (a copy is stored, made once).
void AddBinaryParameter(VECTOR_PARAMETERS& list, const char* name, const void* bytes, int length);
// Appends a parameter built with new to a list without copying it: the list takes it over
// (it is deleted when the list is full).
void AddNewParameter(VECTOR_PARAMETERS& list, PARAMETER* parameter);
// Appends the status "Value" of a device whose state 0 is "not initialised" and 1 "ready":
// "Error" in state 0, "Ready" in state 1, "Busy" in every other state.
void AddStateStatus(VECTOR_PARAMETERS& status, int state);

// Supplied by each plug-in (see the top of this file).
CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name);
void DeviceInfo(VECTOR_PARAMETERS& info);
