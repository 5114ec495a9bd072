#pragma once
// The application object: reads the server's own settings, chooses between debug mode and
// the service, and is the host callback object handed to every plug-in (its base class).
// It owns the one request parser, which the client I/O pump feeds.
#include <cstddef>
#include <string>

#include "host/host_callbacks.h"
#include "protocol/message_dispatch.h"

class VELTClient;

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

    // Parses one complete message of a client (length bytes without its NUL) and answers
    // its requests on that client. Client I/O pump only.
    int OnMessage(VELTClient* client, const char* text, size_t length);

    // The service's "home" folder, when it is configured.
    bool ReadHome(std::string& folder);

    // The application object, or nullptr before it is built.
    static CServerApp* Instance();

    int PortServer = 0;    // upstream server's port; 0 = no outbound link
    int Port = 8100;       // listening TCP port
    std::string IPServer;  // upstream server's host

  private:
    ClientMessages parser;  // the request parser with its handlers (current client inside)
};

extern CServerApp theApp;
