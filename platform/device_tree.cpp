#include "platform/device_tree.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com_ports.h"

namespace {

// Longest display name, as the name buffer of 460 bytes holds it.
const size_t kMaxName = 459;

std::mutex rootLock;
std::string rootOverride;

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "" : path.substr(0, slash);
}

std::string LinkName(const std::string& link) {
    char text[4096];
    ssize_t n = readlink(link.c_str(), text, sizeof text - 1);
    if (n <= 0) return "";
    text[n] = '\0';
    return Basename(text);
}

std::string FirstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// Sub-directories in natural order (ttyS2 before ttyS10); symbolic links are never walked.
std::vector<std::string> SubDirs(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return names;
    while (dirent* e = readdir(d.get())) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        struct stat st;
        std::string path = dir + "/" + e->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(e->d_name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return strverscmp(a.c_str(), b.c_str()) < 0;
    });
    return names;
}

// A node's sub-devices: its sub-directories holding a "uevent" file; a directory without one
// (a class folder such as "tty", or "power") is passed through to the devices inside it.
void ChildNodes(const std::string& dir, std::vector<std::string>& out) {
    for (const std::string& name : SubDirs(dir)) {
        std::string path = dir + "/" + name;
        if (IsFile(path + "/uevent"))
            out.push_back(path);
        else
            ChildNodes(path, out);
    }
}

// The nearest of the node and its ancestors (inside the tree) for which found() gives a text.
template <typename F>
std::string Nearest(const std::string& node, const std::string& root, F found) {
    for (std::string p = node; p.size() > root.size() && p.compare(0, root.size(), root) == 0;
         p = Parent(p)) {
        std::string text = found(p);
        if (!text.empty()) return text;
    }
    return "";
}

// The tree's root without a trailing slash.
std::string TreeRoot() {
    std::string root = SysfsRoot();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// The number after the first "COM" of the name (0 when no digits follow it or there is none).
long PortOf(const std::string& name) {
    size_t com = name.find("COM");
    if (com == std::string::npos) return 0;
    return strtol(name.c_str() + com + 3, nullptr, 10);
}

}  // namespace

std::string SysfsRoot() {
    {
        std::lock_guard<std::mutex> lock(rootLock);
        if (!rootOverride.empty()) return rootOverride;
    }
    const char* env = getenv("VELT_SYSFS_ROOT");
    return env && *env ? env : "/sys/devices";
}

void SetSysfsRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootLock);
    rootOverride = root;
}

namespace {

// A device's display name and whether a COM alias names it.
struct NodeName {
    std::string text;
    bool hasPort = false;
};

NodeName NameOf(const std::string& node) {
    NodeName result;
    if (LinkName(node + "/subsystem") != "tty") return result;
    std::string root = TreeRoot();
    std::string name = Nearest(node, root, [](const std::string& p) {
        return IsFile(p + "/product") ? FirstLine(p + "/product") : std::string();
    });
    if (name.empty())
        name = Nearest(node, root, [](const std::string& p) { return LinkName(p + "/driver"); });
    if (name.empty()) name = "Unknown Device";
    int port = comports::ComPortNumber("/dev/" + Basename(node));
    result.hasPort = port >= 0;
    if (result.hasPort) name += " (COM" + std::to_string(port) + ")";
    if (name.size() > kMaxName) name.resize(kMaxName);
    result.text = name;
    return result;
}

}  // namespace

std::string GetDevNodeName(const std::string& node) {
    return NameOf(node).text;
}

void WalkDevNode(const std::string& parent, DevFinder& finder) {
    std::vector<std::string> level;
    ChildNodes(parent, level);
    for (const std::string& node : level) {
        NodeName name = NameOf(node);
        // A tty that no COM alias names has no port number and is never taken.
        if (name.hasPort && name.text.find(finder.text) != std::string::npos) {
            long port = PortOf(name.text);
            if (port > 0) {
                // A match ends this level: neither its siblings nor its children are looked at.
                finder.result = static_cast<int>(port);
                return;
            }
        }
        WalkDevNode(node, finder);
    }
}

int ScanDeviceTree(const char* text, int* readError) {
    DevFinder finder;
    finder.text = text ? text : "";
    std::string root = TreeRoot();
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(root.c_str()), closedir);
    if (!d) {
        if (readError) *readError = errno;
        return -1;
    }
    WalkDevNode(root, finder);
    return finder.result;
}
