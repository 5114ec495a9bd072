#pragma once
// The product's service: "VELTDriver", whose work is the server's listener thread. The
// server's start-up wires the hooks before the service runs; the service knows nothing
// else of the server.
#include <functional>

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

    // Stores "home" under the service's registry key.
    static bool WriteHome(const char* folder);

    // The maintenance commands of a command line that did not ask for debug mode; "-i"
    // followed by one folder also stores that folder as "home". False when the command
    // line holds no maintenance command (the service dispatcher is next).
    bool RunMaintenance(const MyCommandLineInfo& commandLine);

    // Registry key of the service's own values.
    static const char* const kServiceKey;

  private:
    Hooks m_hooks;
    char m_szHome[260] = {};
};

// The one service object of the program (defined with the other global objects).
extern CVeltDriverService theService;
