#pragma once
// COM port names on Linux. Port n is the device that the symbolic link COMn in the ports
// folder (/etc/veltdriver/ports, or $VELT_PORTS) points to, else /dev/ttyS<n-1>.
#include <string>

namespace comports {

// $VELT_PORTS, else /etc/veltdriver/ports.
std::string PortsDir();

// The device of COM port n; "" when n is below 1.
std::string ComPortDevice(int n);

// The COM number whose alias in the ports folder points to the device (a path such as
// "/dev/ttyUSB0"): the lowest such number above 0, else 0 when only COM0 points to it,
// else -1.
int ComPortNumber(const std::string& device);

}  // namespace comports
