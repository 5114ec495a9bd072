#pragma once
// The systemd unit that installs the service: its folder, its text, the enable link and the
// manager's reload.
#include <string>
#include <utility>
#include <vector>

// $VELT_UNIT_DIR when set, else /etc/systemd/system.
std::string UnitDirectory();
// "<dir>/<name>.service" and "<dir>/multi-user.target.wants/<name>.service".
std::string UnitFilePath(const std::string& dir, const char* serviceName);
std::string EnableLinkPath(const std::string& dir, const char* serviceName);

// Full path of the running program, "" when it cannot be read.
std::string RunningProgramPath();

// A value in double quotes as unit files read it: backslash, quote and control characters
// escaped, "%" doubled so that no specifier is expanded.
std::string QuoteUnitValue(const std::string& value);

// systemd refuses an executable path with quotes, backslashes or control characters (and
// takes a folder of ReadWritePaths= with them otherwise than it is written).
bool ExecutablePathAllowed(const std::string& path);

// The settings the service must see as they are at install time: VELT_REGISTRY and
// VELT_PORTS when set, relative paths made absolute from the current folder.
std::vector<std::pair<std::string, std::string>> InstallEnvironment();

// The unit text: a notify service running the program, started again five seconds after
// a failure, enabled for multi-user.target, with the hardening that leaves the devices
// working: the system's own folders (/usr, /boot, /etc) read-only but for writableFolder
// (the registry file's folder, where the server writes its registry back; "-": it may be
// missing); no new privileges, no set-user-id files, no realtime scheduling, no namespaces,
// no change of personality, native system calls only; kernel tunables, modules, logs,
// control groups and the host name out of reach; other processes hidden in /proc; sockets
// of the families the server uses (AF_UNIX, AF_INET, AF_INET6, AF_NETLINK) only; the
// capabilities no part of the server uses taken away; files created without access for
// others. Devices (/dev), the pcscd socket, the network, /tmp and /home stay as they are.
std::string BuildUnitText(const char* serviceName, const std::string& programPath,
                          const std::vector<std::pair<std::string, std::string>>& environment,
                          const std::string& writableFolder);

// Writes the file whole through a temporary file and a rename (mode 0644). False with errno
// set on failure; nothing is left half written.
bool WriteFileAtomically(const std::string& path, const std::string& text);

// True when systemd manages this machine (/run/systemd/system is there).
bool SystemdRunning();
// True when systemd manages this machine and reads units from that folder; then
// "systemctl daemon-reload" makes it see a change.
bool SystemdReadsUnitsFrom(const std::string& dir);
bool ReloadSystemd();
