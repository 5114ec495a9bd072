#pragma once
// The link's wait limits and its error codes, shared by the protocol object, the two
// transports and the export layer.
#include <chrono>

namespace kovr {

// Every wait of the link, in one table. The library uses the full values times the
// process's time scale; tests of the link core pass short ones.
struct LinkLimits {
    std::chrono::milliseconds frame{5000};           // one frame on the serial line
    std::chrono::milliseconds handshake{30000};      // the serial start handshake's answer
    std::chrono::milliseconds handshakePause{1000};  // after each failed handshake attempt
    std::chrono::milliseconds tcp{30000};            // TCP connect, one frame out, one frame in
};

// Last error codes (GetLastErrorX).
enum LinkError {
    kErrNone = 0,
    kErrPortOpen = 1,      // the serial port could not be opened
    kErrPortSettings = 2,  // the serial port settings could not be applied
    kErrSockets = 3,       // socket start-up (never set here: nothing to start)
    kErrSocket = 4,        // the socket could not be created or an option not be set
    kErrConnect = 5,       // the TCP connection failed
    kErrHandshake = 6,     // serial start handshake, or a TCP reconnection, failed
    kErrSession = 7,       // the TCP session was not opened
    kErrRefused = 8,       // refused acknowledgement, or connection refused by the peer
};

// What the transports report to the export layer: the last error code and the TCP link's
// connection-broken flag (set when a send or receive fails, cleared on connect and close).
struct LinkStatus {
    int error = kErrNone;
    bool broken = false;
};

}  // namespace kovr
