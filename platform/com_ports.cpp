#include "platform/com_ports.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace comports {

namespace {

// Number of an alias name "COM<digits>", or -1.
int AliasNumber(const char* name) {
    if (strncmp(name, "COM", 3) != 0 || !name[3]) return -1;
    for (const char* p = name + 3; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p))) return -1;
    if (strlen(name + 3) > 6) return -1;
    return atoi(name + 3);
}

// Where a link points: the resolved path when it resolves, else the link's text made absolute
// against the folder (the device may be absent, as on a machine without that adapter).
std::string Target(const std::string& dir, const std::string& name) {
    std::string link = dir + "/" + name;
    char resolved[PATH_MAX];
    if (realpath(link.c_str(), resolved)) return resolved;
    char text[PATH_MAX];
    ssize_t n = readlink(link.c_str(), text, sizeof text - 1);
    if (n <= 0) return "";
    text[n] = '\0';
    return text[0] == '/' ? std::string(text) : dir + "/" + text;
}

std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

std::string PortsDir() {
    const char* env = getenv("VELT_PORTS");
    return env && *env ? env : "/etc/veltdriver/ports";
}

std::string ComPortDevice(int n) {
    if (n < 1) return "";
    std::string dir = PortsDir();
    std::string name = "COM" + std::to_string(n);
    std::string target = Target(dir, name);
    if (!target.empty()) return target;
    return "/dev/ttyS" + std::to_string(n - 1);
}

int ComPortNumber(const std::string& device) {
    std::string dir = PortsDir();
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return -1;
    std::string wanted = Canonical(device);
    int best = -1;
    while (dirent* e = readdir(d.get())) {
        int n = AliasNumber(e->d_name);
        if (n < 0) continue;
        std::string target = Target(dir, e->d_name);
        if (target.empty() || (target != wanted && target != device)) continue;
        if (best < 0 || (n > 0 && (best == 0 || n < best))) best = n;
    }
    return best;
}

}  // namespace comports
