/*
 * Plays a device for the server by following a script read from its settings. The worker thread
 * loads the event schedule in readConfig and then advances in process, which takes a request,
 * looks up its script, raises its events and answers at once or after a delay. Calls from the
 * server's side, such as getStatus, see that progress through the atomic members, while the
 * request, the cached scripts and the schedule belong to the worker.
 */
#pragma once
// A device whose behaviour comes entirely from its settings: used to exercise the
// server and the skeleton without hardware.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "driver_skeleton.h"
#include "script.h"

class ScriptedDriver : public CDriverSkeleton {
  public:
    ScriptedDriver(VeltServer* server, int id, const char* name);

    // The pointer leads into sSerial, which is set in the constructor and not changed afterwards.
    // An empty serial number is reported as null.
    const char* getDeviceSN() override { return sSerial.empty() ? nullptr : sSerial.c_str(); }
    int getStatus(VECTOR_PARAMETERS& status) override;
    bool invoke(const char* action, VECTOR_PARAMETERS& params) override;
    void getErrorDescription(char* textOut, int code, const wchar_t* language) override;
    void inicio(int threadIndex) override;
    void fin(int threadsRunning) override;
    void readConfig() override;
    void process() override;
    bool Ready() override { return bReady; }

  private:
    using Clock = std::chrono::steady_clock;
    enum { ST_NOT_READY = 0, ST_READY = 1, ST_WORKING = 2 };

    const scripted::ActionScript& Script(const std::string& action);
    void Raise(const scripted::EventDef& e);
    void BuildResponse(const scripted::ActionScript& a, VECTOR_PARAMETERS& out);
    void Answer();
    void PeriodicEvents(Clock::time_point now);
    void Log(const std::string& text);

    scripted::Settings settings;
    std::string sSerial;
    std::string sStatus;
    bool bReady;
    // Written by the worker and read by getStatus, hence atomic, like the last code.
    std::atomic<int> iState{ST_NOT_READY};
    std::atomic<int> iLastCode{0};
    std::atomic<bool> bStatusFault{false};  // the next getStatus throws (faulty variant)

    // Worker thread only.
    std::map<std::string, scripted::ActionScript> scripts;
    VECTOR_PARAMETERS request;
    // Points into scripts while an action is in progress and is null otherwise.
    const scripted::ActionScript* current = nullptr;
    // Has a meaning only in the state ST_WORKING.
    Clock::time_point due;
    std::vector<scripted::EventDef> periodic;
    int idleMs = 100;  // longest idle pause
    int periodicMs = 1000;
    int periodicLeft = 0;  // -1: without end
    Clock::time_point nextPeriodic;
    unsigned long eventNumber = 0;
};
