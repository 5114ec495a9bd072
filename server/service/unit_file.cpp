#include "service/unit_file.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

std::string TrimTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return TrimTrailingSlashes(cwd) + "/" + path;
}

// Capabilities the server and its plug-ins never use.
constexpr const char* kDeniedCapabilities =
    "CAP_SYS_ADMIN CAP_SYS_PTRACE CAP_SYS_MODULE CAP_SYS_BOOT CAP_SYS_TIME CAP_NET_ADMIN "
    "CAP_MKNOD CAP_SYS_RAWIO CAP_SETUID CAP_SETGID CAP_SETPCAP CAP_SYS_CHROOT "
    "CAP_LINUX_IMMUTABLE CAP_BPF CAP_PERFMON CAP_AUDIT_CONTROL CAP_AUDIT_WRITE CAP_AUDIT_READ "
    "CAP_MAC_ADMIN CAP_MAC_OVERRIDE CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_SYS_PACCT "
    "CAP_SYS_TTY_CONFIG CAP_LEASE CAP_IPC_OWNER CAP_NET_RAW CAP_SETFCAP";

}  // namespace

std::string UnitDirectory() {
    const char* dir = getenv("VELT_UNIT_DIR");
    if (dir != nullptr && *dir != 0) return TrimTrailingSlashes(dir);
    return "/etc/systemd/system";
}

std::string UnitFilePath(const std::string& dir, const char* serviceName) {
    return dir + "/" + serviceName + ".service";
}

std::string EnableLinkPath(const std::string& dir, const char* serviceName) {
    return dir + "/multi-user.target.wants/" + serviceName + ".service";
}

std::string RunningProgramPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    return std::string(path, static_cast<size_t>(n));
}

std::string QuoteUnitValue(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[5];
                    snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool ExecutablePathAllowed(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> InstallEnvironment() {
    std::vector<std::pair<std::string, std::string>> env;
    for (const char* name : {"VELT_REGISTRY", "VELT_PORTS"}) {
        const char* value = getenv(name);
        if (value != nullptr && *value != 0) env.emplace_back(name, Absolute(value));
    }
    return env;
}

std::string BuildUnitText(const char* serviceName, const std::string& programPath,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::string& writableFolder) {
    std::string text;
    text += "[Unit]\n";
    text += std::string("Description=") + serviceName + " device server\n";
    text += "\n[Service]\n";
    text += "Type=notify\n";
    text += "ExecStart=" + QuoteUnitValue(programPath) + "\n";
    for (const auto& e : environment) {
        text += "Environment=" + QuoteUnitValue(e.first + "=" + e.second) + "\n";
    }
    // A server that fails is started again after five seconds (systemd's start limit, five
    // starts in ten seconds by default, is never reached at that pace).
    text += "Restart=on-failure\n";
    text += "RestartSec=5s\n";
    // Left out, each for a reason: PrivateDevices, DeviceAllow and ProtectClock (which
    // brings a device list) would take the serial ports and the HID devices away;
    // PrivateNetwork and IPAddressDeny would cut the clients, the outbound link, the
    // fingerprint controller and FTP; User=, DynamicUser and PrivateUsers would take away
    // root's rights over device nodes and folders of other users (and a Port below 1024);
    // PrivateTmp and ProtectHome would hide a trace log, a plug-in or a device's folder kept
    // under /tmp, /home or /root. SystemCallFilter, MemoryDenyWriteExecute, ProcSubset=pid
    // and the capabilities the list below keeps: the makers' libraries run inside the
    // server, and nothing shows which system calls they make, what they map or read.
    text += "NoNewPrivileges=yes\n";
    text += "ProtectSystem=full\n";
    text += "ReadWritePaths=" + QuoteUnitValue("-" + writableFolder) + "\n";
    text += "ProtectKernelTunables=yes\n";
    text += "ProtectKernelModules=yes\n";
    text += "ProtectKernelLogs=yes\n";
    text += "ProtectControlGroups=yes\n";
    text += "ProtectHostname=yes\n";
    text += "ProtectProc=invisible\n";
    text += "PrivateMounts=yes\n";
    text += "RestrictNamespaces=yes\n";
    text += "RestrictRealtime=yes\n";
    text += "RestrictSUIDSGID=yes\n";
    // An allow-list: TCP clients and the outbound link, FTP and the fingerprint controller
    // (AF_INET, AF_INET6), pcscd's socket, the journal and the notify socket (AF_UNIX), and
    // the name look-up's interface list (AF_NETLINK).
    text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
    text += "LockPersonality=yes\n";
    text += "SystemCallArchitectures=native\n";
    // Kept: CAP_NET_BIND_SERVICE for a port below 1024; CAP_DAC_OVERRIDE,
    // CAP_DAC_READ_SEARCH and CAP_FOWNER for device nodes and folders of other users.
    text += "CapabilityBoundingSet=~" + std::string(kDeniedCapabilities) + "\n";
    text += "UMask=0027\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

bool WriteFileAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0644) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

bool SystemdRunning() {
    struct stat st;
    return stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemdReadsUnitsFrom(const std::string& dir) {
    if (!SystemdRunning()) return false;
    std::string d = TrimTrailingSlashes(dir);
    for (const char* known :
         {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
          "/usr/lib/systemd/system", "/lib/systemd/system"}) {
        if (d == known) return true;
    }
    return false;
}

bool ReloadSystemd() {
    char arg0[] = "systemctl";
    char arg1[] = "--no-ask-password";
    char arg2[] = "daemon-reload";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
