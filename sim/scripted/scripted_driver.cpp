// The scripted test device.
#include "scripted_driver.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "velt/errcode.h"
#include "velt/escape.h"

using scripted::ActionScript;
using scripted::EventDef;
using scripted::ParamKind;

namespace {

// Longest value the server writes as an attribute (a text of 64 bytes with its NUL).
constexpr size_t kLongestAttribute = 63;

// A text value as every plug-in answers outside text: one too long for an attribute goes out
// as element content, which the device escapes (a shorter one the server escapes itself).
void AddText(VECTOR_PARAMETERS& out, const char* name, const char* value, size_t length) {
    if (length > kLongestAttribute)
        AddTextParameter(out, name, EscapeContent(value, length).c_str());
    else
        AddTextParameter(out, name, std::string(value, length).c_str());
}

}  // namespace

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new ScriptedDriver(server, id, name);
}

// getInfo has no device of its own: it describes the library with the settings of the
// first device created (built-in texts when there is none).
void DeviceInfo(VECTOR_PARAMETERS& info) {
    // Without a device the Settings object gets a null host, and its reads then return the
    // fallbacks given here.
    CDriverSkeleton* first = lstCDriverSkeleton.Get(0);
    scripted::Settings s(first ? first->pHost : nullptr, first ? first->szDeviceName : "");
    AddTextParameter(info, "Type", s.Text("info.Type", "Scripted").c_str());
    AddTextParameter(info, "Tech", s.Text("info.Tech", "TEST").c_str());
    AddTextParameter(info, "Maker", s.Text("info.Maker", "VELT").c_str());
    // Has no built-in text, so it is left out when not set.
    if (s.Has("info.Operation"))
        AddTextParameter(info, "Operation", s.Text("info.Operation").c_str());
}

#ifndef SCRIPTED_INIT_ERROR
// A build may define another value; it serves as the fallback for the InitError setting.
#define SCRIPTED_INIT_ERROR 0
#endif

// The faulty variant throws where an action's "throw" setting says.
#ifndef SCRIPTED_FAULTS
#define SCRIPTED_FAULTS 0
#endif
// The tests for a scripted fault start with this constant, so a build without SCRIPTED_FAULTS
// ignores the "throw" settings.
static const bool kFaults = SCRIPTED_FAULTS != 0;

// The base is constructed first, so szDeviceName can name the settings section. The values read
// here are fixed for the object's life; readConfig does not read them again.
ScriptedDriver::ScriptedDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name), settings(server, szDeviceName) {
    sSerial = settings.Text("SerialNumber");
    sStatus = settings.Text("Status");
    bReady = settings.Int("Ready", 1) != 0;
    int wait = settings.Int("StopWaitMs", 0);
    // The skeleton's own value stays unless a positive one is set.
    if (wait > 0) iWorkerStopWaitMs = wait;
    int error = settings.Int("InitError", SCRIPTED_INIT_ERROR);
    if (error != 0) SetInitError(error);
}

int ScriptedDriver::getStatus(VECTOR_PARAMETERS& status) {
    // The exchange clears the flag as it reads it, so one armed fault makes one call throw and the
    // next call answers normally.
    if (kFaults && bStatusFault.exchange(false))
        throw std::runtime_error("scripted fault in getStatus");
    // The first match wins: a fixed Status text hides the real state, and a device that is not
    // ready reports "Error" even with a request pending. "Busy" also covers a request the worker
    // has not taken yet.
    const char* value = !sStatus.empty()                             ? sStatus.c_str()
                        : iState == ST_NOT_READY                     ? "Error"
                        : (iState == ST_WORKING || RequestPending()) ? "Busy"
                                                                     : "Ready";
    AddTextParameter(status, "Value", value);
    AddTextParameter(status, "LastError", std::to_string(iLastCode.load()).c_str());
    // The skeleton's view of the request slot, for tests.
    AddTextParameter(status, "Pending", RequestPending() ? "1" : "0");
    AddTextParameter(status, "Waiting", RequestWaiting() ? "1" : "0");
    AddTextParameter(status, "Cancel", bCancelCommand ? "1" : "0");
    return 1;
}

// The scripted fault is thrown before the skeleton sees the request, so nothing has been queued. A
// null or empty action skips the lookup and goes straight to the skeleton.
bool ScriptedDriver::invoke(const char* action, VECTOR_PARAMETERS& params) {
    // Read here, on the server's thread: the worker's cache of scripts is the worker's own.
    if (kFaults && action && *action &&
        settings.Text("action." + std::string(action) + ".throw") == "invoke")
        throw std::runtime_error("scripted fault in invoke");
    return CDriverSkeleton::invoke(action, params);
}

// textOut must have room for 1024 bytes; snprintf cuts a longer text and still ends it with a NUL.
void ScriptedDriver::getErrorDescription(char* textOut, int code, const wchar_t*) {
    snprintf(textOut, 1024, "Scripted device: %s", GetErrorText(code));
}

void ScriptedDriver::Log(const std::string& text) {
    if (pHost) pHost->writeLog(("Scripted " + std::string(szDeviceName) + ": " + text).c_str());
}

void ScriptedDriver::inicio(int threadIndex) {
    Log("inicio " + std::to_string(threadIndex));
}

void ScriptedDriver::fin(int threadsRunning) {
    Log("fin " + std::to_string(threadsRunning));
}

// Sets up the event schedule and raises the start events. The state is set last, after those
// events have gone out.
void ScriptedDriver::readConfig() {
    periodic = scripted::ParseEvents(settings.Text("event.periodic"));
    idleMs = settings.Int("idle", 100);
    // At least 1 ms, so that process pauses between idle passes instead of spinning.
    if (idleMs < 1) idleMs = 1;
    periodicMs = settings.Int("event.interval", 1000);
    if (periodicMs < 1) periodicMs = 1;
    int count = settings.Int("event.count", 0);
    // Zero or a negative count means without end, held as -1 because 0 stands for "used up".
    periodicLeft = count > 0 ? count : -1;
    // The first round is due at once, not after one interval.
    nextPeriodic = Clock::now();
    for (const EventDef& e : scripted::ParseEvents(settings.Text("event.start"))) Raise(e);
    iState = bReady ? ST_READY : ST_NOT_READY;
}

// Reads an action's settings on first use and keeps them, so later changes to them are not seen.
// Elements of a std::map stay in place when others are added, which lets current point into it
// while an action runs.
const ActionScript& ScriptedDriver::Script(const std::string& action) {
    auto it = scripts.find(action);
    if (it == scripts.end()) it = scripts.emplace(action, settings.Action(action)).first;
    return it->second;
}

// The counter goes up first, so the first event carries 1. Value and body of one event get the
// same number and the same time.
void ScriptedDriver::Raise(const EventDef& e) {
    ++eventNumber;
    long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    std::string value = scripted::WithClock(scripted::WithNumber(e.value, eventNumber), now);
    std::string body = scripted::WithClock(scripted::WithNumber(e.body, eventNumber), now);
    pHost->sendEvent(iDeviceId, e.name.c_str(), e.hasValue ? value.c_str() : nullptr,
                     e.hasBody ? body.c_str() : nullptr);
}

// Takes the digits in pairs, so an odd last one is dropped: "0A1" gives the single byte 0x0A. A
// pair such as "zz" makes std::stoi throw.
static std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Scripted parameters come first, then the echoed ones.
void ScriptedDriver::BuildResponse(const ActionScript& a, VECTOR_PARAMETERS& out) {
    for (const scripted::ParamDef& p : a.params) {
        switch (p.kind) {
            case ParamKind::Text:
                AddText(out, p.name.c_str(), p.value.c_str(), p.value.size());
                break;
            case ParamKind::Hex: {
                std::string bytes = FromHex(p.value);
                AddBinaryParameter(out, p.name.c_str(), bytes.data(),
                                   static_cast<int>(bytes.size()));
                break;
            }
            case ParamKind::LongText: {
                // The value is a length: 28 gives A to Z followed by "AB". Letters need no
                // escaping, so this text skips AddText.
                std::string text(std::stoul(p.value), ' ');
                for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
                AddTextParameter(out, p.name.c_str(), text.c_str());
                break;
            }
            case ParamKind::Bytes: {
                // Made where the answer keeps them.
                int length = static_cast<int>(std::stoul(p.value));
                PARAMETER* bytes = new PARAMETER(p.name.c_str(), nullptr, length);
                // Counts from 0 to 255 and starts over, so byte 256 is 0 again and a receiver can
                // check length and order.
                for (int i = 0; i < length; ++i) bytes->data[i] = static_cast<char>(i & 0xFF);
                AddNewParameter(out, bytes);
                break;
            }
        }
    }
    // Reads the request itself, so Answer may clear it only after this has run.
    if (a.echo) {
        for (int i = 0; i < request.Count(); ++i) {
            PARAMETER* p = request.Get(i);
            // The client's text comes back as any outside text does.
            if (p && !p->IsBinary() && p->data)
                AddText(out, p->name, p->data, strnlen(p->data, static_cast<size_t>(p->length)));
            else
                out.Add(p);
        }
    }
}

// Needs current to be set. The code is stored before the response goes out, so a client that asks
// for the status after its answer finds this code in LastError. The state turns ready last, once
// the request is cleared.
void ScriptedDriver::Answer() {
    VECTOR_PARAMETERS out;
    BuildResponse(*current, out);
    iLastCode = current->code;
    setResponse(out, current->code);
    current = nullptr;
    request.Clear();
    iState = ST_READY;
}

// periodicLeft counts rounds, not events: a count of 3 with two events in the list sends six.
void ScriptedDriver::PeriodicEvents(Clock::time_point now) {
    if (periodic.empty() || periodicLeft == 0 || now < nextPeriodic) return;
    for (const EventDef& e : periodic) Raise(e);
    if (periodicLeft > 0) --periodicLeft;
    // Steps from the planned time, not from now, so small delays do not add up: with an interval
    // of 1000 ms, a round due at 5000 and run at 5030 is followed by one at 6000.
    nextPeriodic += std::chrono::milliseconds(periodicMs);
    if (nextPeriodic < now) nextPeriodic = now;  // never burst to catch up
}

// One pass of the worker: cancellation first, then periodic events, then a new request or the end
// of the running one, and otherwise a pause. An action with a delay spans several passes, held
// together by iState, current and due.
void ScriptedDriver::process() {
    if (bCancelCommand) {
        // The cancel flag stays set meanwhile; once the action has been answered, a later pass
        // takes the other branch and clears it.
        if (iState == ST_WORKING && current && !current->cancelable) {
            // This action runs to its end whatever the client says.
        } else {
            // A cancellation must not make a device ready that was configured as not ready.
            if (iState != ST_NOT_READY) iState = ST_READY;
            if (current) {
                Log(std::string("abandoned ") + RequestName());
                // The action is dropped without a setResponse; current and request are emptied
                // together, so no later pass can answer it.
                AbandonRequest();
                current = nullptr;
                request.Clear();
            }
            bCancelCommand = false;
        }
    }

    Clock::time_point now = Clock::now();
    // Stands outside the state checks, so these events also go out while an action is running or
    // the device is not ready.
    PeriodicEvents(now);

    // A request is taken only in the ready state, so request and current belong to one action at a
    // time.
    if (iState == ST_READY && waitRequest(request, true)) {
        const ActionScript& a = Script(RequestName());
        // Answered at once; the state stays ready and current stays null.
        if (!a.known) {
            iLastCode = ERR_UNKNOWN_COMMAND;
            setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
            request.Clear();
            return;
        }
        current = &a;
        // The action's events go out before its delay and its answer.
        for (const EventDef& e : a.events) Raise(e);
        if (kFaults && a.fault == "process") {
            // Cleared before the throw, so a later pass does not see an action that has already
            // failed.
            current = nullptr;
            throw std::runtime_error("scripted fault in process");
        }
        // Only arms the fault; the action itself goes on and is answered as usual.
        if (kFaults && a.fault == "status") bStatusFault = true;
        if (a.hangMs > 0) {
            // A device stuck in its vendor library: deaf to stop and cancel.
            std::this_thread::sleep_for(std::chrono::milliseconds(a.hangMs));
        }
        // Without a delay the answer is given in this same pass, and the state never becomes
        // working.
        if (a.delayMs <= 0) {
            Answer();
            return;
        }
        iState = ST_WORKING;
        // Counted from the start of the pass, so a hang is part of the delay: 300 ms of hang and
        // 500 ms of delay answer after about 500 ms, not 800.
        due = now + std::chrono::milliseconds(a.delayMs);
        return;
    }

    if (iState == ST_WORKING && current) {
        if (Clock::now() >= due) {
            Answer();
            return;
        }
    }

    // Idle or working: wait for the next thing to do.
    Clock::time_point wake = now + std::chrono::milliseconds(idleMs);
    // The earliest time wins: with an idle pause of 100 ms, an answer due in 30 and a round in 45,
    // the pause is 30 ms.
    if (iState == ST_WORKING && due < wake) wake = due;
    if (!periodic.empty() && periodicLeft != 0 && nextPeriodic < wake) wake = nextPeriodic;
    // Rounded up, because 0.4 ms cut down to 0 would make the worker spin until the time is
    // reached.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    if (ms > 0) Pause(static_cast<int>(ms));
}
