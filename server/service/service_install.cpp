// Installation of the service as a systemd unit. The unit folder stands for the service
// control manager: the service is installed when its unit file is there.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "host/loader.h"
#include "host/module_trust.h"
#include "platform/com_ports.h"
#include "platform/registry.h"
#include "platform/trusted_path.h"
#include "service/nt_service.h"
#include "service/unit_file.h"

namespace {

// The value the installed service will see: the one put into the unit, else what the
// program would use without it.
std::string Setting(const std::vector<std::pair<std::string, std::string>>& environment,
                    const char* name, const std::string& otherwise) {
    for (const auto& e : environment) {
        if (e.first == name) return e.second;
    }
    return otherwise;
}

std::string Folder(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Tells systemd about a changed unit when it reads that folder. A failed reload leaves the
// files in place; systemd sees them at its next reload or boot.
void ReloadAfterChange(const std::string& dir) {
    if (!SystemdReadsUnitsFrom(dir)) return;
    int err = errno;
    if (!ReloadSystemd()) fprintf(stderr, "systemctl daemon-reload failed\n");
    errno = err;
}

}  // namespace

// The plug-ins the registry names, found as the service's loader finds them from its home
// folder, pass the service's module check; otherwise the first that does not is named.
bool CNTService::PluginsTrusted(const std::string& home) {
    for (const std::string& device : reg::SubKeys(kProductKey)) {
        std::string library;
        // As the loader: a device without a library path, or with one too long, is no device.
        if (!reg::GetString(std::string(kProductKey) + "\\" + device, "", &library) ||
            library.empty() || library.size() > 259)
            continue;
        std::string file = PluginFile(library, home);
        if (file.empty()) continue;  // found nowhere: the service loads nothing for it
        std::string refusal = ModuleRefusal(file);
        if (refusal.empty()) continue;
        fprintf(m_err,
                "%s: device %s: %s. The service runs as root: the plug-ins its registry names, "
                "and every folder above them, must be owned by root and writable by root "
                "alone.\n",
                m_szServiceName, device.c_str(), refusal.c_str());
        fflush(m_err);
        return false;
    }
    return true;
}

bool CNTService::IsInstalled() {
    int err = errno;
    struct stat st;
    bool installed = stat(UnitFilePath(UnitDirectory(), m_szServiceName).c_str(), &st) == 0 &&
                     S_ISREG(st.st_mode);
    errno = err;
    return installed;
}

bool CNTService::Install() {
    std::string dir = UnitDirectory();
    std::string program = m_programPath.empty() ? RunningProgramPath() : m_programPath;
    if (program.empty()) return false;
    auto environment = InstallEnvironment();
    std::string registry = Setting(environment, "VELT_REGISTRY", reg::RegistryPath());
    std::string ports = Setting(environment, "VELT_PORTS", comports::PortsDir());
    std::string registryFolder = Folder(registry);
    if (!ExecutablePathAllowed(program) || !ExecutablePathAllowed(registryFolder)) {
        errno = EINVAL;
        return false;
    }

    // The service runs as root: nothing it runs or reads may be changed by anyone else.
    const struct {
        const std::string& path;
        TrustedKind kind;
    } checks[] = {
        {program, TrustedKind::Program},
        {m_installFolder, TrustedKind::Folder},
        {registry, TrustedKind::FileOrMissing},
        {ports, TrustedKind::FolderOrMissing},
    };
    for (const auto& check : checks) {
        if (check.path.empty()) continue;
        std::string reason = UntrustedReason(check.path, check.kind);
        if (!reason.empty()) {
            fprintf(m_err,
                    "%s: %s. The service runs as root: its program, its home folder, its "
                    "registry file and its ports folder, and every folder above them, must be "
                    "owned by root and writable by root alone.\n",
                    m_szServiceName, reason.c_str());
            fflush(m_err);
            errno = EPERM;
            return false;
        }
    }

    if (!PluginsTrusted(m_installFolder.empty() ? "/" : m_installFolder)) {
        errno = EPERM;
        return false;
    }

    std::string unitPath = UnitFilePath(dir, m_szServiceName);
    std::string text = BuildUnitText(m_szServiceName, program, environment, registryFolder);
    if (!WriteFileAtomically(unitPath, text)) return false;

    // Enabled for the multi-user target, as an auto-start service. The unit stays installed
    // when the link cannot be made.
    std::string wants = dir + "/multi-user.target.wants";
    if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::string link = EnableLinkPath(dir, m_szServiceName);
    if (unlink(link.c_str()) != 0 && errno != ENOENT) return false;
    if (symlink(unitPath.c_str(), link.c_str()) != 0) return false;

    ReloadAfterChange(dir);
    if (!SystemdRunning()) {
        fprintf(m_err,
                "%s: systemd is not running here (/run/systemd/system is missing), so it has not "
                "read the unit. Once systemd runs, run \"systemctl daemon-reload\"; the unit is "
                "already enabled for boot.\n",
                m_szServiceName);
        fflush(m_err);
    }
    LogEvent(EVENTLOG_INFORMATION_TYPE, 100, m_szServiceName);
    return true;
}

bool CNTService::Uninstall() {
    std::string dir = UnitDirectory();
    std::string unitPath = UnitFilePath(dir, m_szServiceName);
    if (access(unitPath.c_str(), F_OK) != 0) return false;

    std::string link = EnableLinkPath(dir, m_szServiceName);
    if ((unlink(link.c_str()) != 0 && errno != ENOENT) || unlink(unitPath.c_str()) != 0) {
        int err = errno;
        LogEvent(EVENTLOG_ERROR_TYPE, 102, m_szServiceName);
        errno = err;
        return false;
    }
    ReloadAfterChange(dir);
    LogEvent(EVENTLOG_INFORMATION_TYPE, 101, m_szServiceName);
    return true;
}
