/*
 * Gathers what the server's threads start from: the application's settings, the service's home
 * folder and the request parser.
 */
#include "app/server_app.h"

#include "service/veltdriver_service.h"

CServerApp::CServerApp() = default;

CServerApp::~CServerApp() = default;

bool CServerApp::ReadHome(std::string& folder) {
    if (!theService.ReadHome()) return false;
    folder = theService.Home();
    return true;
}

const ServerRun& CServerApp::PrepareRun() {
    run.settings.Port = Port;
    run.settings.IPServer = IPServer;
    run.settings.PortServer = PortServer;
    run.settings.home.clear();
    // When this fails, home stays empty from the clear above.
    ReadHome(run.settings.home);
    run.messages = &parser;
    return run;
}
