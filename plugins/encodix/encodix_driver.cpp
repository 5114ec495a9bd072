/*
 * Runs the encoder as a four-state machine that process() steps. While not connected, a pass tries
 * connect(); once ready, it takes a waiting request, keeps its parsed values in `request`, and
 * makes the first attempt in the same pass. Later attempts take a pass each, counted by
 * FailingPass, until the operation succeeds, fails for good or is cancelled. An unusable library
 * is recorded in error by the constructor, and getStatus reports it from there.
 */
#include "encodix_driver.h"

#include <cstring>
#include <string>

#include "connect_log.h"
#include "velt/escape.h"
#include "velt/time_scale.h"
#include "worker_abandon.h"

namespace encodix {

namespace {

// Longest value the server writes as an attribute; a longer one goes out as element content
// just as it is given, so it is escaped here.
constexpr size_t kLongestAttribute = 63;

// Failing passes that raise "NOTAG" before the request is answered.
constexpr int kNotagPasses = 5;

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name), m_Encodix(this) {
    error = m_Encodix.Status();
    if (error != 0) {
        std::string text = "Encodix: cannot use the encoder library " + m_Encodix.LibraryPath() +
                           ": " + m_Encodix.LoadError();
        if (pHost) pHost->writeLog(text.c_str());
        SetInitError(error);
    }
}

// The stop is requested before the wait so that the worker can leave its pauses and end. An
// abandoned worker is not waited for again. Unload is reached only after a successful wait, since
// freeing the library during a call would remove the code being run.
MyDriver::~MyDriver() {
    RequestStop();
    if (Abandoned() || !WaitWorker(iWorkerStopWaitMs.load())) {
        // The worker may still be inside the library, so neither is ever unloaded.
        if (!Abandoned()) AbandonWorker(*this);
        m_Encodix.Keep();
        return;
    }
    m_Encodix.Unload();
}

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    // Loaded once so that both fields describe the same code; a non-zero one takes precedence over
    // a pending request.
    const int e = error.load();
    AddTextParameter(status, "Value", e != 0 ? "Error" : RequestPending() ? "Busy" : "Ready");
    AddTextParameter(status, "LastError", std::to_string(e).c_str());
    return 1;
}

bool MyDriver::Ready() {
    return m_Encodix.Bound() && state.load() != STATE_NOT_CONNECTED;
}

void MyDriver::readConfig() {
    int port = 0;
    m_iPort = pHost->getInt(szDeviceName, "Puerto", &port) ? port : 1;

    // One buffer serves both settings. The format is read with a limit of 16 bytes and keeps at
    // most 15 characters; a setting that is not found leaves the member as it was.
    char text[sizeof logFile] = {};
    int size = sizeof m_szFormat;
    if (pHost->getString(szDeviceName, "Formato", text, &size)) {
        memcpy(m_szFormat, text, sizeof m_szFormat - 1);
        m_szFormat[sizeof m_szFormat - 1] = '\0';
    }
    size = sizeof logFile;
    memset(text, 0, sizeof text);
    if (pHost->getString(szDeviceName, "logfile", text, &size)) {
        memcpy(logFile, text, sizeof logFile - 1);
        logFile[sizeof logFile - 1] = '\0';
    }
}

void MyDriver::Event(const char* name, const char* value) {
    pHost->sendEvent(iDeviceId, name, value, nullptr);
}

bool MyDriver::connect(bool reinitialise) {
    if (connected && !reinitialise) return true;
    ConnectLog log(logFile, logNotice, [this](const std::string& text) {
        const std::string line = "Encodix " + std::string(szDeviceName) + ": " + text;
        pHost->writeLog(line.c_str());
        ReportLogFileProblem(line);
    });
    bool ok = false;
    int status = m_Encodix.SerialPort(m_iPort);
    log.Line("res{%d} = m_Encodix.SerialPort(m_iPort{%d}) == 0\n", status == 0, m_iPort);
    if (status == 0) {
        status = m_Encodix.Initialize();
        log.Line("res{%d} = m_Encodix.Initialize() == 0\n", status == 0);
        log.Reopen();
        std::string held;
        status = m_Encodix.GetFormat(held);
        log.Line("res{%d} = m_Encodix.GetFormat() --> %s\n", status == 0, held.c_str());
        ok = true;
        // The set-up, with its 15 s pause, is spent only when the held format cannot be read or
        // differs: with "A" configured and "A" held, the encoder counts as connected at once.
        if (status != 0 || held != m_szFormat) {
            m_Encodix.SetUpFormat(m_szFormat);
            log.Line("m_Encodix.SetUpFormat(m_szFormat{%s}) == 0\n", m_szFormat);
            status = m_Encodix.Format(m_szFormat);
            log.Line("res{%d} = m_Encodix.Format(m_szFormat{%s}) == 0\n", status == 0, m_szFormat);
            ok = status == 0;
        }
    }
    log.Close();  // written out before anyone is told
    if (ok) {
        connectTime = Clock::now();
        hasConnectTime = true;
        // Events mark changes of state only. A successful reinitialisation just renews
        // connectTime, while a failed one falls back to STATE_NOT_CONNECTED, from where process()
        // tries again.
        if (state == STATE_NOT_CONNECTED) {
            state = STATE_READY;
            Event("CONNECTED");
            connected = true;
        }
    } else if (state != STATE_NOT_CONNECTED) {
        state = STATE_NOT_CONNECTED;
        connected = false;
        Event("DISCONNECTED");
    }
    return ok;
}

void MyDriver::process() {
    if (bCancelCommand) {
        // The request was withdrawn or replaced: its operation stops here, unanswered.
        if (state != STATE_NOT_CONNECTED) state = STATE_READY;
        AbandonRequest();
        bCancelCommand = false;
    }
    if (state == STATE_READY) {
        VECTOR_PARAMETERS params;
        if (waitRequest(params, true)) {
            request = parseParameters(params);
            failureCount = 0;
            const char* action = RequestName();
            if (strcmp(action, "WriteCard") == 0) {
                state = STATE_WRITING;
            } else if (strcmp(action, "ReadCard") == 0) {
                state = STATE_READING;
            } else {
                // Cleared so that the check after the branches cannot answer this request a second
                // time.
                request.answerAtOnce = false;
                setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
            }
            if (request.answerAtOnce) setResponse(lstEmptyParameters, ERR_OK);
        }
    }
    switch (state) {
        case STATE_NOT_CONNECTED:
            if (!connect()) {
                OperationPause(ScaledMs(2000));
                return;
            }
            Idle();
            break;
        case STATE_READY:
            Idle();
            break;
        case STATE_READING:
            // A cancel raised since the top of this pass is left to the next one, which drops the
            // request.
            if (!bCancelCommand) ReadCard();
            break;
        case STATE_WRITING:
            if (!bCancelCommand) WriteCard();
            break;
    }
}

void MyDriver::Idle() {
    Pause(ScaledMs(100));
    // The first call reads at once, as no time is recorded yet. The time is renewed even when the
    // read fails, so a failing keep-alive is not repeated on every pass.
    if (hasKeepAliveTime && Clock::now() - keepAliveTime <= Scaled(std::chrono::seconds(60)))
        return;
    std::string scratch;
    m_Encodix.Read(scratch);
    keepAliveTime = Clock::now();
    hasKeepAliveTime = true;
}

void MyDriver::ReadCard() {
    std::string value;
    if (m_Encodix.Read(value) != 0) {
        FailingPass();
        return;
    }
    VECTOR_PARAMETERS response;
    // A value of 63 characters goes out as given; one of 64 passes through EscapeContent.
    if (value.size() <= kLongestAttribute)
        AddTextParameter(response, "Tarjeta", value.c_str());
    else
        AddTextParameter(response, "Tarjeta", EscapeContent(value.c_str()).c_str());
    Answer(response, ERR_OK);
    state = STATE_READY;
}

void MyDriver::WriteCard() {
    if (m_Encodix.Write(request.cardValue) != 0) {
        FailingPass();
        return;
    }
    Answer(lstEmptyParameters, ERR_OK);
    state = STATE_READY;
}

void MyDriver::FailingPass() {
    // Failures one to five find counts 0 to 4 and raise the event; the sixth finds 5 and ends the
    // request. Until then state is untouched, so the next pass repeats the same operation.
    if (failureCount < kNotagPasses) {
        ++failureCount;
        Event("NOTAG", m_Encodix.StatusMessage());
        // A cancel ends the pause, and the next pass drops the request.
        OperationPause(ScaledMs(2000), true);
        return;
    }
    ++failureCount;
    state = STATE_READY;
    if (hasConnectTime && Clock::now() - connectTime > Scaled(std::chrono::seconds(300))) {
        Event("RESETDEVICE");
        // Answered before the reconnect, whose pauses of 5 s and possibly 15 s more would
        // otherwise delay the answer.
        Answer(lstEmptyParameters, ERR_FAILURE_RESET);
        connect(true);
    } else {
        Answer(lstEmptyParameters, ERR_OPERATION_FAILURE);
    }
}

void MyDriver::Answer(VECTOR_PARAMETERS& params, int code) {
    // A request answered at once already got ERR_OK from process(), so its later result is dropped
    // here.
    if (!request.answerAtOnce) setResponse(params, code);
}

}  // namespace encodix

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new encodix::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "Encodix");
    AddTextParameter(info, "Maker", "Encodix");
}
