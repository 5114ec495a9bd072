#pragma once
// The application object: reads the server's own settings, chooses between debug mode and
// the service, and is the host callback object handed to every plug-in (its base class).
// It owns the one request parser, which it hands with the settings to the server's threads
// when the server starts.
#include <string>

#include "core/server_run.h"
#include "host/host_callbacks.h"
#include "requests/message_dispatch.h"

class CServerApp : public HostCallbacks {
  public:
    CServerApp();
    ~CServerApp() override;
    CServerApp(const CServerApp&) = delete;
    CServerApp& operator=(const CServerApp&) = delete;

    // Once, before Run: default ports and the trace log's file and tag. False ends the
    // program without Run.
    bool InitInstance();
    // The program's work for its command line; returns the process exit status.
    int Run(int argc, char** argv);

    int GetPort() const { return Port; }

    // The service's "home" folder, when it is configured.
    bool ReadHome(std::string& folder);

    // Fills the run from the settings and the home folder; its handler is the request parser.
    // Called once, before the server starts.
    const ServerRun& PrepareRun();

    int PortServer = 0;    // upstream server's port; 0 = no outbound link
    int Port = 8100;       // listening TCP port
    std::string IPServer;  // upstream server's host

  private:
    ClientMessages parser;  // the request parser with its handlers (current client inside)
    ServerRun run;
};

extern CServerApp theApp;
