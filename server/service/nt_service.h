#pragma once
// Service shell on systemd: installation as a unit, the maintenance commands, the service's
// life (start-pending, running, stop-pending, stopped) reported through the notify socket,
// control codes received as signals, and the service's events written to the system log.
//
// One object per process. StartDispatcher runs ServiceMain on the calling thread when the
// program was started by systemd; control codes are handled on a thread of their own.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ControlSignalThread;

// The status record reported to the service manager.
struct ServiceStatus {
    uint32_t dwServiceType;
    uint32_t dwCurrentState;
    uint32_t dwControlsAccepted;
    uint32_t dwWin32ExitCode;
    uint32_t dwServiceSpecificExitCode;
    uint32_t dwCheckPoint;
    uint32_t dwWaitHint;
};

class CNTService {
  public:
    // Service states.
    static constexpr uint32_t SERVICE_STOPPED = 1;
    static constexpr uint32_t SERVICE_START_PENDING = 2;
    static constexpr uint32_t SERVICE_STOP_PENDING = 3;
    static constexpr uint32_t SERVICE_RUNNING = 4;
    // Control codes.
    static constexpr uint32_t SERVICE_CONTROL_STOP = 1;
    static constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
    static constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
    static constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
    static constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
    // Event types.
    static constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
    static constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
    static constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

    // Receives every event instead of the system log (tests).
    using EventSink =
        std::function<void(uint16_t type, uint32_t id, const std::vector<std::string>& strings)>;

    explicit CNTService(const char* serviceName);
    virtual ~CNTService();
    CNTService(const CNTService&) = delete;
    CNTService& operator=(const CNTService&) = delete;

    virtual void Run();
    virtual bool OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual bool OnUserControl(uint32_t code);

    // Maintenance commands "-v", "-i", "-u" and "-log" in argv[1] (any case). Writes its
    // lines to the output stream and returns true when it handled the command.
    bool ParseArguments(int argc, char** argv);
    // After a handled command: 1 when "-i" failed to install or "-u" failed to remove, else 0.
    int MaintenanceStatus() const { return m_maintenanceFailed ? 1 : 0; }
    // True when the last command installed the service.
    bool InstalledNow() const { return m_installedNow; }

    // The unit "<name>.service" in the unit folder ($VELT_UNIT_DIR, else
    // /etc/systemd/system) and its enable link in multi-user.target.wants.
    bool IsInstalled();
    // Writes nothing unless the program, the install folder (when set), the registry file,
    // the ports folder and the plug-ins the registry names are owned by root and writable by
    // root alone, every folder above them too: otherwise it says why on the error stream and
    // fails with EPERM. Where systemd is not running it says so on the error stream, with
    // what to run once it runs.
    bool Install();
    bool Uninstall();

    // The working folder the installed service is to have, checked by Install with the rest
    // ("" for none).
    void SetInstallFolder(const std::string& folder) { m_installFolder = folder; }
    // The program the unit runs: the running program unless set (tests).
    void SetProgramPath(const std::string& path) { m_programPath = path; }

    // Writes an event with its id, type and the non-null insertion strings.
    void LogEvent(uint16_t type, uint32_t id, const char* s1 = nullptr, const char* s2 = nullptr,
                  const char* s3 = nullptr);

    // Runs the service when the program was started by systemd (NOTIFY_SOCKET or
    // INVOCATION_ID set) and returns true once it has stopped; false at once otherwise.
    bool StartDispatcher();

    // The service's entry and its control handler; they work through the one object.
    static void ServiceMain(uint32_t argc, char** argv);
    static void ControlHandler(uint32_t code);

    void SetStatus(uint32_t state);
    bool InitService();

    // Process exit status for the service's run: 0, or non-zero when the control handler
    // could not be set up, OnInit failed or the service's work reported a failure.
    int ExitStatus() const;

    const char* ServiceName() const { return m_szServiceName; }
    const char* Version() const { return m_szVersion; }
    ServiceStatus Status() const;
    bool IsRunning() const;

    // Where the maintenance commands write (standard output by default), and why an install
    // was refused (standard error by default).
    void SetOutput(FILE* out) { m_out = out; }
    void SetErrorOutput(FILE* err) { m_err = err; }
    void SetEventSink(EventSink sink);

  protected:
    // Records a failure of the service's work (non-zero status), e.g. from Run.
    void SetServiceExitCode(uint32_t code);

    char m_szServiceName[64];
    char m_szVersion[64];
    ServiceStatus m_Status;

  private:
    void ReportStatus();  // reports m_Status; call with m_statusLock held
    bool Failed() const;  // call with m_statusLock held
    bool StartControlHandler();
    void StopControlHandler();
    void SetRunning(bool running);
    bool PluginsTrusted(const std::string& home);

    static CNTService* m_pThis;

    bool m_bIsRunning = false;
    mutable std::mutex m_statusLock;  // guards m_Status, m_bIsRunning and m_failed
    std::condition_variable m_runningChanged;
    bool m_failed = false;

    std::mutex m_eventLock;  // guards the event sink and the log identity
    EventSink m_eventSink;
    bool m_eventSourceOpen = false;

    std::unique_ptr<ControlSignalThread> m_controlThread;
    FILE* m_out = stdout;
    FILE* m_err = stderr;

    std::string m_installFolder;
    std::string m_programPath;
    bool m_installedNow = false;
    bool m_maintenanceFailed = false;
};
