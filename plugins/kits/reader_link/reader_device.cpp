/*
 * Drives one serial reader as a state machine: a pass of process() connects in state 0, takes a
 * request in state 1, or makes one attempt at a read or write in states 2 and 3. Finish turns the
 * attempt's outcome into an answer, a retry or a kept request. inicio loads port and rate before
 * the first Connect, whose walk starts from them. The state is atomic and the version text locked,
 * so getStatus can read both while the worker changes them.
 */
#include "reader_device.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "debug_out.h"
#include "param_text.h"
#include "velt/time_scale.h"

namespace reader_link {

namespace {

constexpr int kFirstScanPort = 1;
constexpr int kLastScanPort = 39;
constexpr int kAttempts = 6;
constexpr int kAttemptPauseMs = 2000;
constexpr int kReconnectPauseMs = 5000;
constexpr int kIdlePauseMs = 100;

// The rate after `rate` in a port's walk, or 0 when the walk ends there. A scan tries
// three rates on each port; a configured port all six.
int NextRate(int rate, bool scanning) {
    static const int kRates[] = {9600, 19200, 38400, 56000, 57600, 115200};
    // The limit is the index of the last rate tried, so i + 1 stays inside the table. When
    // scanning, 9600 leads to 19200, then 38400, then 0; a rate not in the table also gives 0.
    const int last = scanning ? 2 : 5;
    for (int i = 0; i < last; ++i)
        if (kRates[i] == rate) return kRates[i + 1];
    return 0;
}

}  // namespace

// A cap of 128 or more becomes 127, which leaves room in readerVersion for the terminating zero.
CReaderDevice::CReaderDevice(VeltServer* server, int id, const char* name, CReaderLink::Build build,
                             const char* pluginName, size_t cap)
    : CDriverSkeleton(server, id, name),
      link(build),
      plugin(pluginName),
      versionCap(cap < sizeof readerVersion ? cap : sizeof readerVersion - 1) {
    link.SetPacing([this](int ms) { LinkPause(ms); }, [this] { return GivingUp(); });
}

CReaderDevice::~CReaderDevice() {
    // The worker uses the link: it ends before the port closes.
    RequestStop();
    if (!Abandoned()) WaitWorker(iWorkerStopWaitMs.load());
    link.Open(false);
}

// A committed write hides both cancel and stop from the link and from Connect; the flags stay set
// and take effect once the commitment is lifted.
bool CReaderDevice::GivingUp() const {
    return !committed && (bCancelCommand || bStop);
}

void CReaderDevice::LinkPause(int ms) {
    // A reader's time to answer: inside a committed write it is waited out whole.
    if (committed)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    else
        OperationPause(ms, true);
}

void CReaderDevice::Event(const char* name) {
    DebugOutF("%s::process() : %s\n", plugin, name);
    pHost->sendEvent(iDeviceId, name, nullptr, nullptr);
}

int CReaderDevice::getStatus(VECTOR_PARAMETERS& status) {
    // Read once, so that one answer does not mix two states if the worker moves on meanwhile.
    const int s = state.load();
    if (s == 0) {
        AddTextParameter(status, "Value", "Error");
        AddTextParameter(status, "Error", link.StatusText());
    } else if (s == 1) {
        AddTextParameter(status, "Value", "Ready");
        AddTextParameter(status, "Puerto", std::to_string(link.Port()).c_str());
    } else {
        AddTextParameter(status, "Value", "Busy");
    }
    if (s != 0) {
        char version[sizeof readerVersion];
        {
            std::lock_guard<std::mutex> g(versionLock);
            memcpy(version, readerVersion, sizeof version);
        }
        if (version[0]) AddTextParameter(status, "VersionROM", version);
    }
    return 1;
}

void CReaderDevice::SetReaderVersion(const char* text) {
    std::lock_guard<std::mutex> g(versionLock);
    const size_t n = strnlen(text, versionCap);
    memcpy(readerVersion, text, n);
    readerVersion[n] = '\0';
}

void CReaderDevice::StoreRate() {
    int stored = 0;
    const bool present = pHost->getInt(szDeviceName, "Baudaje", &stored);
    // Every change of the device's settings reloads it: a rate already stored is left alone.
    if (!present || stored != link.Baud()) pHost->setInt(szDeviceName, "Baudaje", link.Baud());
}

// Without a stored "Puerto" configuredPort stays 0, which makes Connect scan. A failed first
// connection leaves state 0, and process() goes on trying.
void CReaderDevice::inicio(int) {
    int port = 0;
    if (pHost->getInt(szDeviceName, "Puerto", &port)) configuredPort = port;
    int rate = 9600;
    if (!pHost->getInt(szDeviceName, "Baudaje", &rate)) rate = 9600;
    link.SetBaud(rate);
    ReadSettings();
    if (Connect()) state = 1;
}

void CReaderDevice::fin(int) {
    link.Open(false);
}

// Ends the walk by closing the port, which is what stops Connect's inner loops. The rate goes back
// to 9600 so that the next port or the next try starts from the lowest one.
void CReaderDevice::WalkRate(bool scanning) {
    const int next = NextRate(link.Baud(), scanning);
    if (next) {
        link.SetBaud(next);
    } else {
        link.SetBaud(9600);
        link.Open(false);
    }
}

// An open link counts as connected and is not queried again. With a configured port the walk
// starts at the current rate: from 57600 it tries 57600 and 115200, then closes.
bool CReaderDevice::Connect() {
    if (link.IsOpen()) return true;
    if (configuredPort > 0) {
        link.SetPort(configuredPort);
        link.Open(true);
        while (link.IsOpen()) {
            if (QueryVersion()) {
                Found(false);
                return true;
            }
            WalkRate(false);
        }
    } else {
        for (int n = kFirstScanPort; n <= kLastScanPort; ++n) {
            link.SetPort(n);
            link.Open(true);
            while (link.IsOpen()) {
                if (QueryVersion()) {
                    DebugOutF("%s::Connect() : reader on COM%d at %d\n", plugin, n, link.Baud());
                    Found(true);
                    return true;
                }
                WalkRate(true);
            }
            // A scan given up is not a lost reader: it returns without Disconnected(), so the
            // state stays and no event is sent.
            if (GivingUp()) return false;
        }
    }
    Disconnected();
    return false;
}

void CReaderDevice::Disconnected() {
    // One event for each loss: in state 0 it has been sent already, or there was no connection to
    // lose.
    if (state.load() == 0) return;
    state = 0;
    link.Open(false);
    Event("DISCONNECTED");
}

void CReaderDevice::Respond(VECTOR_PARAMETERS& params, int code) {
    // A request answered at once ("Sincro" 0) is not answered again.
    if (!answerNow) setResponse(params, code);
}

void CReaderDevice::TakeRequest() {
    if (kept) {
        // Resumed where the lost connection interrupted it; it was answered if it asked
        // to be answered at once.
        state = kept;
        // The resumed request gets its full six attempts again; answerNow still holds what it
        // asked for.
        kept = 0;
        failures = 0;
        return;
    }
    VECTOR_PARAMETERS params;
    if (!waitRequest(params, true)) return;
    answerNow = ParamInt(params, "Sincro", 1) == 0;
    ReadRequest(params);
    failures = 0;
    const char* action = RequestName();
    if (strcmp(action, "WriteCard") == 0) {
        state = 3;
    } else if (strcmp(action, "ReadCard") == 0) {
        state = 2;
    } else {
        // Cleared so that the error is the one answer; otherwise the last line would send ERR_OK
        // as well. The state stays 1.
        answerNow = false;
        setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    }
    // Tells the client that the request was accepted, not that it succeeded: Respond later drops
    // the real result.
    if (answerNow) setResponse(lstEmptyParameters, ERR_OK);
}

void CReaderDevice::process() {
    // Handled before anything else, so a cancelled read or write is not attempted again. State 0
    // is kept, as the reader still has to be connected.
    if (bCancelCommand) {
        if (state.load() != 0) state = 1;
        kept = 0;  // a request waiting for the reader is given up as well
        bCancelCommand = false;
    }
    if (state.load() == 1) TakeRequest();
    // Read after TakeRequest, which may have set 2 or 3, so a new request runs in this same pass.
    const int operation = state.load();
    switch (operation) {
        case 0:
            if (!Connect()) {
                Pause(ScaledMs(kReconnectPauseMs));
                return;
            }
            // Ready before the event: a client answering it finds the device in service.
            state = 1;
            Event("CONNECTED");
            Idle();
            Pause(kIdlePauseMs);
            return;
        case 1:
            Idle();
            Pause(kIdlePauseMs);
            return;
        case 2: {
            VECTOR_PARAMETERS response;
            Finish(operation, ReadCard(response), response);
            return;
        }
        case 3:
            Finish(operation, WriteCard(), lstEmptyParameters);
            return;
        default:
            state = 1;
            return;
    }
}

void CReaderDevice::Finish(int operation, Outcome outcome, VECTOR_PARAMETERS& response) {
    switch (outcome) {
        case kDone:
            // Ready before the answer, so a client that reacts to it does not find the device
            // still busy.
            state = 1;
            Respond(response, ERR_OK);
            return;
        case kFailed:
            AttemptFailed();
            return;
        case kGaveUp:
            return;  // the next pass sees the cancel (or the worker stops)
        case kLost:
            // The state is not touched here: Disconnected() has set it to 0 when the connection
            // was lost, and TakeRequest restores the operation after the reconnection.
            kept = operation;
            return;
    }
}

void CReaderDevice::AttemptFailed() {
    // The first five failures (failures 0 to 4) pause and leave the state at 2 or 3, so the next
    // pass tries again; the sixth finds 5 and goes on to the answer.
    if (failures++ < kAttempts - 1) {
        OperationPause(ScaledMs(kAttemptPauseMs), true);
        return;
    }
    // Answered before the reconnection, which may scan many ports and would keep the client
    // waiting.
    Respond(lstEmptyParameters, ERR_OPERATION_FAILURE);
    if (CardOff()) {
        state = 1;
        Event("CARDOFF");
        return;
    }
    // Set before Connect(), whose Disconnected() then returns at once instead of sending the event
    // twice. If Connect() succeeds the state is still 0, and the next pass finds the link open and
    // sends "CONNECTED".
    state = 0;
    Event("DISCONNECTED");
    link.Open(false);
    Connect();
}

}  // namespace reader_link
