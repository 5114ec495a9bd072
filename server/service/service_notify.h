#pragma once
// Messages to the service manager's notify socket ($NOTIFY_SOCKET): "READY=1",
// "STOPPING=1", "STATUS=..." lines, one datagram per call.
#include <string>

// True when the program was started by systemd (NOTIFY_SOCKET or INVOCATION_ID set).
bool StartedByServiceManager();

// Sends the state lines; false when there is no notify socket or sending failed.
bool NotifyServiceManager(const std::string& state);

// The same, written to the socket directly (used when libsystemd is not available).
bool SendToNotifySocket(const std::string& state);
