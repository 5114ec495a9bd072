#include "platform/com_ports.h"

#include <cstdlib>

namespace comports {

std::string PortsDir() {
    const char* env = getenv("VELT_PORTS");
    return env && *env ? env : "/etc/veltdriver/ports";
}
std::string ComPortDevice(int n) {
    return n < 1 ? "" : "/dev/ttyS" + std::to_string(n - 1);
}
int ComPortNumber(const std::string&) {
    return -1;
}

}  // namespace comports
