/*
 * Runs the one service object through its life and answers the maintenance commands.
 * StartDispatcher calls ServiceMain, which starts the control thread, initialises through
 * InitService, blocks in Run and then reports the stop. Meanwhile ControlHandler runs on the
 * control thread, and the two threads meet in the status record and the running flag under
 * m_statusLock. Both static entry points find the object through m_pThis, so it must be
 * constructed before they are called.
 */
#include "service/nt_service.h"

#include <errno.h>
#include <strings.h>
#include <syslog.h>

#include <chrono>
#include <cstring>

#include "service/control_signals.h"
#include "service/service_events.h"
#include "service/service_notify.h"
#include "service/unit_file.h"
#include "velt/version.h"

CNTService* CNTService::m_pThis = nullptr;

CNTService::CNTService(const char* serviceName) {
    m_pThis = this;
    snprintf(m_szServiceName, sizeof m_szServiceName, "%s", serviceName);
    SelectModule(nullptr);
    const char* version = GetProductVersion();
    snprintf(m_szVersion, sizeof m_szVersion, "%s", version != nullptr ? version : "");
    m_Status.dwServiceType = 16;  // own process
    m_Status.dwCurrentState = SERVICE_STOPPED;
    m_Status.dwControlsAccepted = 1 | 4;  // stop and shutdown
    m_Status.dwWin32ExitCode = 0;
    m_Status.dwServiceSpecificExitCode = 0;
    m_Status.dwCheckPoint = 0;
    m_Status.dwWaitHint = 0;
}

CNTService::~CNTService() {
    // Joined before anything else goes, because a control still being handled works on this object
    // through m_pThis.
    StopControlHandler();
    if (m_eventSourceOpen) closelog();
    // An object constructed later has taken the pointer over, and then it must stay.
    if (m_pThis == this) m_pThis = nullptr;
}

// The base service does no work: it waits while the running flag is set.
void CNTService::Run() {
    // The wait releases the lock, so the control thread can clear the flag. SetRunning wakes it at
    // once; a timeout after 5000 ms only tests the flag again. If a stop came during
    // initialisation, the flag is already false and Run returns without waiting.
    std::unique_lock<std::mutex> lock(m_statusLock);
    while (m_bIsRunning) m_runningChanged.wait_for(lock, std::chrono::milliseconds(5000));
}

bool CNTService::OnInit() {
    return true;
}
void CNTService::OnStop() {}
void CNTService::OnInterrogate() {}
void CNTService::OnPause() {}
void CNTService::OnContinue() {}
void CNTService::OnShutdown() {}
// False means the code was not handled, and ControlHandler then logs it as event 106.
bool CNTService::OnUserControl(uint32_t) {
    return false;
}

// True means the command was recognised, not that it succeeded: a failed "-i" also returns true
// and shows only in MaintenanceStatus. Both result flags are cleared for each command, so they
// describe the last one.
bool CNTService::ParseArguments(int argc, char** argv) {
    if (argc <= 1 || argv[1] == nullptr) return false;
    const char* command = argv[1];
    m_installedNow = false;
    m_maintenanceFailed = false;
    if (strcasecmp(command, "-v") == 0) {
        fprintf(m_out, "%s Version %s\n", m_szServiceName, m_szVersion);
        fprintf(m_out, "The service is %s installed\n", IsInstalled() ? "currently" : "not");
    } else if (strcasecmp(command, "-i") == 0) {
        if (IsInstalled()) {
            fprintf(m_out, "%s is already installed\n", m_szServiceName);
        } else if (Install()) {
            m_installedNow = true;
            fprintf(m_out, "%s installed\n", m_szServiceName);
        } else {
            m_maintenanceFailed = true;
            // errno is what Install left behind: a refusal for ownership sets EPERM, which prints
            // as "Error 1" on Linux.
            fprintf(m_out, "%s failed to install. Error %d\n", m_szServiceName, errno);
        }
    } else if (strcasecmp(command, "-u") == 0) {
        if (!IsInstalled()) {
            fprintf(m_out, "%s is not installed\n", m_szServiceName);
        } else if (Uninstall()) {
            std::string program = RunningProgramPath();
            fprintf(m_out, "%s removed. (You must delete the file (%s) yourself.)\n",
                    m_szServiceName, program.c_str());
        } else {
            m_maintenanceFailed = true;
            fprintf(m_out, "Could not remove %s. Error %d\n", m_szServiceName, errno);
        }
    } else if (strcasecmp(command, "-log") != 0) {
        // "-log" itself falls through to the return of true, having written nothing.
        return false;
    }
    fflush(m_out);
    return true;
}

void CNTService::LogEvent(uint16_t type, uint32_t id, const char* s1, const char* s2,
                          const char* s3) {
    std::vector<std::string> strings;
    // Null strings are dropped rather than kept as blanks, so with s2 null, s3 becomes the second
    // string.
    for (const char* s : {s1, s2, s3}) {
        if (s != nullptr) strings.emplace_back(s);
    }
    // Held while the sink runs, so a sink must not call LogEvent or SetEventSink: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m_eventLock);
    if (m_eventSink) {
        m_eventSink(type, id, strings);
        return;
    }
    if (!m_eventSourceOpen) {
        // openlog keeps the pointer, not a copy of the name. The member array lives until the
        // destructor has called closelog.
        openlog(m_szServiceName, LOG_PID, LOG_DAEMON);
        m_eventSourceOpen = true;
    }
    WriteSystemEvent(m_szServiceName, type, id, strings);
}

void CNTService::SetEventSink(EventSink sink) {
    std::lock_guard<std::mutex> lock(m_eventLock);
    m_eventSink = std::move(sink);
}

bool CNTService::StartDispatcher() {
    // ServiceMain blocks until the service has stopped, so true says only that it ran; ExitStatus
    // tells how it ended.
    if (!StartedByServiceManager()) return false;
    char* argv[] = {m_szServiceName, nullptr};
    ServiceMain(1, argv);
    return true;
}

void CNTService::ServiceMain(uint32_t argc, char** argv) {
    CNTService* self = m_pThis;
    if (self == nullptr) return;
    // The only argument the service knows, "-LOG" (any case), has no further effect.
    (void)argc;
    (void)argv;

    {
        std::lock_guard<std::mutex> lock(self->m_statusLock);
        self->m_Status.dwCurrentState = SERVICE_START_PENDING;
        // Running from here on, so that a stop control arriving before Run starts is kept.
        self->m_bIsRunning = true;
    }
    // Started before OnInit, so that a stop is already heard during initialisation and threads
    // that OnInit starts inherit the blocked signals.
    if (!self->StartControlHandler()) {
        self->SetRunning(false);
        {
            std::lock_guard<std::mutex> lock(self->m_statusLock);
            self->m_failed = true;
        }
        self->LogEvent(EVENTLOG_ERROR_TYPE, 103, self->m_szServiceName);
        return;
    }
    if (self->InitService()) {
        {
            std::lock_guard<std::mutex> lock(self->m_statusLock);
            self->m_Status.dwWin32ExitCode = 0;
            self->m_Status.dwCheckPoint = 0;
            self->m_Status.dwWaitHint = 0;
        }
        self->Run();
    }
    // After a failed OnInit, InitService has already reported this state, and it is reported once
    // more.
    self->SetStatus(SERVICE_STOPPED);
    self->StopControlHandler();
}

bool CNTService::InitService() {
    SetStatus(SERVICE_START_PENDING);
    bool ok = OnInit();
    // Read straight after OnInit, before logging or notifying can change errno. It may be a
    // leftover value even on success, which is why ServiceMain sets the code back to 0 before Run.
    uint32_t lastError = static_cast<uint32_t>(errno);
    {
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_Status.dwWin32ExitCode = lastError;
        m_Status.dwCheckPoint = 0;
        m_Status.dwWaitHint = 0;
    }
    if (ok) {
        LogEvent(EVENTLOG_INFORMATION_TYPE, 105, m_szServiceName);
        SetStatus(SERVICE_RUNNING);
    } else {
        SetRunning(false);
        {
            std::lock_guard<std::mutex> lock(m_statusLock);
            // Set before the stopped state is reported, because ReportStatus picks its failure
            // text from this flag.
            m_failed = true;
        }
        LogEvent(EVENTLOG_ERROR_TYPE, 104, m_szServiceName);
        SetStatus(SERVICE_STOPPED);
    }
    return ok;
}

// Runs on the control thread while Run is busy on the other one, so the On... overrides must guard
// what they share with Run. They are called without m_statusLock and may therefore use SetStatus
// or Status.
void CNTService::ControlHandler(uint32_t code) {
    CNTService* self = m_pThis;
    if (self == nullptr) return;
    switch (code) {
        case SERVICE_CONTROL_STOP:
            self->SetStatus(SERVICE_STOP_PENDING);
            // OnStop comes before the flag is cleared, so it runs before this stop makes the base
            // Run return.
            self->OnStop();
            self->SetRunning(false);
            self->LogEvent(EVENTLOG_INFORMATION_TYPE, 108, self->m_szServiceName);
            break;
        case SERVICE_CONTROL_PAUSE:
            self->OnPause();
            break;
        case SERVICE_CONTROL_CONTINUE:
            self->OnContinue();
            break;
        case SERVICE_CONTROL_INTERROGATE:
            self->OnInterrogate();
            break;
        case SERVICE_CONTROL_SHUTDOWN:
            // The state and the running flag are left alone here, so the base Run goes on waiting
            // after this control.
            self->OnShutdown();
            break;
        default:
            // Code 6 is logged without asking OnUserControl; code 128 is logged only when
            // OnUserControl returns false.
            if (code < 128 || !self->OnUserControl(code)) {
                self->LogEvent(EVENTLOG_ERROR_TYPE, 106, self->m_szServiceName);
            }
            break;
    }
    // Reports the state current by now: after a stop, the service thread may already have set
    // SERVICE_STOPPED, and then that is sent.
    std::lock_guard<std::mutex> lock(self->m_statusLock);
    self->ReportStatus();
}

void CNTService::SetStatus(uint32_t state) {
    // The message is sent under the lock too, so reports leave in the order of the state changes.
    // Callers must not hold the lock already.
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_Status.dwCurrentState = state;
    ReportStatus();
}

void CNTService::ReportStatus() {
    switch (m_Status.dwCurrentState) {
        case SERVICE_START_PENDING:
            NotifyServiceManager("STATUS=Starting");
            break;
        case SERVICE_RUNNING:
            NotifyServiceManager("READY=1\nSTATUS=Running");
            break;
        case SERVICE_STOP_PENDING:
            NotifyServiceManager("STOPPING=1\nSTATUS=Stopping");
            break;
        case SERVICE_STOPPED:
            NotifyServiceManager(Failed() ? "STATUS=Stopped after a failure" : "STATUS=Stopped");
            break;
        default:
            break;
    }
}

bool CNTService::Failed() const {
    // dwWin32ExitCode is left out on purpose: it can hold a leftover errno from a successful
    // OnInit.
    return m_failed || m_Status.dwServiceSpecificExitCode != 0;
}

int CNTService::ExitStatus() const {
    std::lock_guard<std::mutex> lock(m_statusLock);
    return Failed() ? 1 : 0;
}

ServiceStatus CNTService::Status() const {
    // Copies the record under the lock, so its fields belong together.
    std::lock_guard<std::mutex> lock(m_statusLock);
    return m_Status;
}

bool CNTService::IsRunning() const {
    std::lock_guard<std::mutex> lock(m_statusLock);
    return m_bIsRunning;
}

void CNTService::SetServiceExitCode(uint32_t code) {
    std::lock_guard<std::mutex> lock(m_statusLock);
    m_Status.dwServiceSpecificExitCode = code;
}

void CNTService::SetRunning(bool running) {
    {
        // Changing the flag under the lock means Run either sees the new value or is already
        // waiting for the wake-up; none is lost between its test and its wait.
        std::lock_guard<std::mutex> lock(m_statusLock);
        m_bIsRunning = running;
    }
    m_runningChanged.notify_all();
}

bool CNTService::StartControlHandler() {
    m_controlThread.reset(new ControlSignalThread(&CNTService::ControlHandler));
    if (m_controlThread->Start()) return true;
    // Leaves no half-started thread object for StopControlHandler to act on.
    m_controlThread.reset();
    return false;
}

// Harmless when repeated, as when the destructor follows ServiceMain. It waits for the control
// thread, so it must not be called from a control hook.
void CNTService::StopControlHandler() {
    if (m_controlThread) {
        m_controlThread->Stop();
        m_controlThread.reset();
    }
}
