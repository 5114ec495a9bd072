// Start-up of the program: the application's two steps, InitInstance and Run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "app/command_line.h"
#include "app/server_app.h"
#include "console/server_console.h"
#include "core/server_threads.h"
#include "host/cregistry.h"
#include "host/loader.h"
#include "host/module_trust.h"
#include "log/log_file.h"
#include "service/control_signals.h"
#include "service/service_notify.h"
#include "service/veltdriver_service.h"

namespace {

const char kLoopback[] = "127.0.0.1";

// The server's own settings, read once when the server is about to run. Opening the
// product key creates it when it is missing, which writes the registry file: a maintenance
// command, which uses none of them, does not read them.
void ReadSettings() {
    static std::once_flag once;
    std::call_once(once, [] {
        CServerApp& app = theApp;
        CRegistry settings(kProductKey);
        settings.ReadInt("Port", &app.Port);
        settings.ReadString("IPServer", &app.IPServer);
        settings.ReadInt("PortServer", &app.PortServer);
        if (app.PortServer > 0 && app.IPServer.empty()) app.IPServer = kLoopback;
    });
}

// Runs the listener thread and waits until it has ended (after Salir and its clean-up).
int RunServer() {
    ReadSettings();
    StartServer(theApp.PrepareRun());
    wthWinServer.Wait();
    return ListenFailed() ? 1 : 0;
}

void WireService() {
    CVeltDriverService::Hooks hooks;
    hooks.serverRunning = [] { return wthWinServer.GetState() == THREAD_RUNNING; };
    hooks.runServer = &RunServer;
    hooks.stop = &Salir;
    theService.SetHooks(hooks);
}

// The folder the listener will make current: the service's home folder when one is
// stored (a relative one taken from the current folder, as the listener's change to it
// does), else "" (the current folder stays).
std::string ServerFolder() {
    std::string value, home;
    if (!CVeltDriverService::ReadHomeValue(&value, &home) || home.empty()) return "";
    if (home[0] == '/') return home;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + home : home;
}

// Debug mode: the server runs in this process until SIGINT or SIGTERM (or the console,
// when there is one, closes).
int RunDebug() {
    // The trace follows on the terminal; redirected to a file, it is only in the trace log
    // (every message would otherwise be written twice).
    theLog.SetEchoStderr(isatty(STDERR_FILENO));
    SetListeningNotify([](int port) {
        fprintf(stderr, "veltdriver: listening on 0.0.0.0:%d\n", port);
        fflush(stderr);
    });
    ControlSignalThread signals([](uint32_t code) {
        if (code == CNTService::SERVICE_CONTROL_STOP ||
            code == CNTService::SERVICE_CONTROL_SHUTDOWN)
            Salir();
    });
    if (!signals.Start()) perror("veltdriver: control signals");
    if (HasConsoleProcedure()) {
        // The console may read its message file before the listener has changed folder.
        ServerConsole::SetMessageFolder(ServerFolder());
        StartConsole(theApp.GetPort());
    }
    theService.Run();
    Salir();
    signals.Stop();
    return ListenFailed() ? 1 : 0;
}

}  // namespace

bool CServerApp::InitInstance() {
    // A peer that goes away must not end the process: sends report EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    Port = 8100;
    PortServer = 0;
    theLog.LoadFromRegistry("VELTDriver");
    theLog.SetTag("VELTDrv");
    return true;
}

int CServerApp::Run(int argc, char** argv) {
    MyCommandLineInfo commandLine;
    commandLine.ParseCommandLine(argc, argv);

    NameServerThreads();
    InstallPumpWakeHooks();
    WireService();

    int status = 0;
    if (commandLine.debug) {
        ReadSettings();  // before the test console, which connects to Port
        status = RunDebug();
    } else if (theService.RunMaintenance(commandLine)) {
        status = theService.MaintenanceStatus();
    } else {
        // The service that systemd starts as root loads only modules root alone can change.
        if (StartedByServiceManager() && geteuid() == 0) RequireTrustedModules();
        if (theService.StartDispatcher()) status = theService.ExitStatus();
    }

    // A listener that never ran started no other thread: nothing to wait for then.
    if (wthRegistry.GetState() != THREAD_CREATED) wthRegistry.Wait();
    wthWinServer.Wait();
    wthDialog.Wait();
    return status;
}
