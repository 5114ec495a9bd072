#include "host/com_finder.h"

#include <cstdlib>

std::string SysfsRoot() {
    const char* env = getenv("VELT_SYSFS_ROOT");
    return env && *env ? env : "/sys/devices";
}
void SetSysfsRoot(const std::string&) {}
int FindComPort(const char*) {
    return -1;
}
int ScanDeviceTree(const char*) {
    return -1;
}
void WalkDevNode(const std::string&, DevFinder&) {}
std::string GetDevNodeName(const std::string&) {
    return "";
}
