#pragma once
// The product's service: "VELTDriver", whose work is the server's listener thread. The
// server's start-up wires the hooks before the service runs; the service knows nothing
// else of the server.
#include <functional>
#include <string>

#include "service/nt_service.h"

class MyCommandLineInfo;

class CVeltDriverService : public CNTService {
  public:
    struct Hooks {
        // True while the listener thread is running.
        std::function<bool()> serverRunning;
        // Starts the listener thread and returns once it has ended (after Salir and its
        // clean-up): 0, or non-zero when the server could not do its work (e.g. could not
        // listen).
        std::function<int()> runServer;
        // Salir: stops the server.
        std::function<void()> stop;
    };

    CVeltDriverService();

    void SetHooks(Hooks hooks) { m_hooks = std::move(hooks); }

    bool OnInit() override;
    void Run() override;
    void OnStop() override;
    void OnShutdown() override;

    // Reads "home" of the service's registry key, trailing backslashes dropped. False, with
    // the folder unchanged, when it cannot be read.
    bool ReadHome();
    const char* Home() const { return m_szHome; }
    // The "home" value as stored, and the folder it names (trailing backslashes dropped);
    // false when it cannot be read or is too long for the folder field.
    static bool ReadHomeValue(std::string* value, std::string* folder);

    // Stores "home" under the service's registry key (a relative folder as the absolute one
    // it names now).
    static bool WriteHome(const char* folder);

    // The maintenance commands of a command line that did not ask for debug mode; "-i"
    // followed by one folder checks that folder with the rest of the install and stores it as
    // "home" once the service is installed. False when the command line holds no
    // maintenance command (the service dispatcher is next); after a handled one,
    // MaintenanceStatus is the process's exit status.
    bool RunMaintenance(const MyCommandLineInfo& commandLine);

    // Registry key of the service's own values.
    static const char* const kServiceKey;

  private:
    Hooks m_hooks;
    char m_szHome[260] = {};
};

// The one service object of the program (defined with the other global objects).
extern CVeltDriverService theService;
