#include "app/server_app.h"

#include <atomic>

#include "service/veltdriver_service.h"

namespace {
std::atomic<CServerApp*> instance{nullptr};
}

CServerApp::CServerApp() {
    instance.store(this);
}

CServerApp::~CServerApp() {
    CServerApp* self = this;
    instance.compare_exchange_strong(self, nullptr);
}

CServerApp* CServerApp::Instance() {
    return instance.load();
}

int CServerApp::OnMessage(VELTClient* client, const char* text, size_t length) {
    return parser.OnMessage(client, text, length);
}

bool CServerApp::ReadHome(std::string& folder) {
    if (!theService.ReadHome()) return false;
    folder = theService.Home();
    return true;
}
