#pragma once
// The device tree walk of the COM-port finder: looks for a serial device whose name holds a
// given text and a "COM" port number. On Linux the tree is sysfs's device hierarchy (a node's
// children are its sub-devices); a node is a device when it is a tty (its "subsystem" link
// names the tty class). Its name is the product string of its nearest USB ancestor, else its
// driver's name, else "Unknown Device", followed by " (COMn)" when a COMn alias in the ports
// folder points to it.
#include <string>

// Root of the device tree: $VELT_SYSFS_ROOT, else /sys/devices (or the override).
std::string SysfsRoot();
// Points the finder at another tree (tests); "" goes back to the environment/default.
void SetSysfsRoot(const std::string& root);

// One look-up: its text and result. Each look-up has its own, so look-ups on several threads
// do not disturb each other.
struct DevFinder {
    std::string text;
    int result = -1;
};

// Walks the whole tree; -1 when nothing matches or the tree cannot be read (then, when
// readError is given, it receives the system's error number; else it is left alone).
int ScanDeviceTree(const char* text, int* readError = nullptr);
// Examines one level of the tree, the sub-devices of the node parent (a directory of the
// tree), and recursively the levels below them.
void WalkDevNode(const std::string& parent, DevFinder& finder);
// The node's display name (at most 459 characters); "" when the node is no device.
std::string GetDevNodeName(const std::string& node);
