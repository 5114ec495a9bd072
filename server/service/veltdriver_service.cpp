#include "service/veltdriver_service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/command_line.h"
#include "host/cregistry.h"
#include "log/log_file.h"
#include "platform/registry.h"

const char* const CVeltDriverService::kServiceKey =
    "SYSTEM\\CurrentControlSet\\Services\\VELTDriver";

CVeltDriverService::CVeltDriverService() : CNTService("VELTDriver") {}

bool CVeltDriverService::OnInit() {
    theLog.WriteLine("OnInit");
    return !(m_hooks.serverRunning && m_hooks.serverRunning());
}

void CVeltDriverService::Run() {
    theLog.WriteLine("CVeltDriverService::Run");
    if (!m_hooks.runServer) return;
    int status = m_hooks.runServer();
    if (status != 0) SetServiceExitCode(static_cast<uint32_t>(status));
}

void CVeltDriverService::OnStop() {
    theLog.WriteLine("OnStop");
    if (m_hooks.stop) m_hooks.stop();
}

void CVeltDriverService::OnShutdown() {
    theLog.WriteLine("OnShutdown");
    if (m_hooks.stop) m_hooks.stop();
}

namespace {

// The service does not start in the folder the command was typed in: a relative folder
// stands for the absolute one it names now.
std::string AbsoluteFolder(const char* folder) {
    std::string home = folder;
    if (!home.empty() && home[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) home = std::string(cwd) + "/" + home;
    }
    return home;
}

}  // namespace

bool CVeltDriverService::ReadHomeValue(std::string* value, std::string* folder) {
    // A plain read: the key is not created when it is missing.
    if (!reg::GetString(kServiceKey, "home", value)) return false;
    if (value->size() >= sizeof m_szHome) return false;
    *folder = *value;
    while (!folder->empty() && folder->back() == '\\') folder->pop_back();
    return true;
}

bool CVeltDriverService::ReadHome() {
    std::string value, home;
    if (!ReadHomeValue(&value, &home)) return false;
    memcpy(m_szHome, home.c_str(), home.size() + 1);
    theLog.WriteLine("home=%s", value.c_str());
    return true;
}

bool CVeltDriverService::WriteHome(const char* folder) {
    return CRegistry(kServiceKey).WriteString("home", AbsoluteFolder(folder).c_str());
}

bool CVeltDriverService::RunMaintenance(const MyCommandLineInfo& commandLine) {
    // "-i" with one folder: the folder is checked with the rest of the install, and stored
    // only once the service is installed.
    std::string home;
    if (commandLine.count == 3 && commandLine.install) {
        home = AbsoluteFolder(commandLine.arguments[2]);
    }
    SetInstallFolder(home);
    bool handled = ParseArguments(commandLine.count, const_cast<char**>(commandLine.arguments));
    SetInstallFolder("");
    if (!handled) return false;
    if (!home.empty() && InstalledNow() && !WriteHome(home.c_str())) {
        fprintf(stderr, "Could not store the home folder %s\n", commandLine.arguments[2]);
    }
    return true;
}
