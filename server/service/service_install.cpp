// Installation of the service as a systemd unit. The unit folder stands for the service
// control manager: the service is installed when its unit file is there.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "service/nt_service.h"
#include "service/unit_file.h"

namespace {

// Tells systemd about a changed unit when it reads that folder. A failed reload leaves the
// files in place; systemd sees them at its next reload or boot.
void ReloadAfterChange(const std::string& dir) {
    if (!SystemdReadsUnitsFrom(dir)) return;
    int err = errno;
    if (!ReloadSystemd()) fprintf(stderr, "systemctl daemon-reload failed\n");
    errno = err;
}

}  // namespace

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
    std::string program = RunningProgramPath();
    if (program.empty()) return false;
    if (!ExecutablePathAllowed(program)) {
        errno = EINVAL;
        return false;
    }
    std::string unitPath = UnitFilePath(dir, m_szServiceName);
    std::string text = BuildUnitText(m_szServiceName, program, InstallEnvironment());
    if (!WriteFileAtomically(unitPath, text)) return false;

    // Enabled for the multi-user target, as an auto-start service. The unit stays installed
    // when the link cannot be made.
    std::string wants = dir + "/multi-user.target.wants";
    if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return false;
    std::string link = EnableLinkPath(dir, m_szServiceName);
    if (unlink(link.c_str()) != 0 && errno != ENOENT) return false;
    if (symlink(unitPath.c_str(), link.c_str()) != 0) return false;

    ReloadAfterChange(dir);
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
