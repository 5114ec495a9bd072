#pragma once
// The COM-port look-up plug-ins reach through getInt with the section "DEVICEFINDER": the
// port of the serial device whose name holds a text (see platform/device_tree.h).

// The port number of the matching device, or -1 when none matches or the device tree
// cannot be read (a trace-log line tells the latter).
int FindComPort(const char* text);
