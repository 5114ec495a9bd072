#pragma once
// Small TCP socket library of the server: address resolution, connect, listen and the
// error report. Sockets are plain file descriptors; -1 means none.
#include <netinet/in.h>

#include <cstdio>

// Highest TCP port number: a port setting above it (or below 0) names no port.
const int kMaxPort = 65535;

// Fills an IPv4 address from a host (nullptr = any address; dotted quad; else a name
// lookup, first address) and a service (a number in C notation: decimal, 0x hexadecimal or
// 0 octal, from 0 to kMaxPort; else a service name looked up for the protocol). Reports and
// returns false when either cannot be resolved or the number is out of range.
bool ResolveAddress(const char* host, const char* service, sockaddr_in* address,
                    const char* protocol);

// The platform's dotted-quad conversion. Its no-address result counts as valid only for
// the text "255.255.255.255".
bool ParseDottedQuad(const char* text, in_addr* address);

// Connects a blocking stream socket to host:port. The attempt gives up after timeoutMs
// (10 s by default) and, when stopFd is given, as soon as that descriptor becomes readable.
// Returns the socket, or -1 (a failed connect closes its socket; no report but for an
// unresolvable host or service).
int ConnectTcp(const char* host, const char* port, int stopFd = -1, int timeoutMs = 10000);

// Creates a listening stream socket (SO_REUSEADDR, backlog 5) bound to host:port; reports
// the step that failed and returns -1 on failure. The socket is non-blocking.
int ListenTcp(const char* host, const char* port);

// Error report of the library: printf-style message to the stream (standard error when
// nullptr) and to the trace log. withSystemError adds the last system error (errno).
// The status has no effect; the report always returns.
void SocketError(int status, bool withSystemError, FILE* stream, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// TCP keep-alive of every client connection and of the outbound link, so that a peer that
// vanished without a word (switched off, unplugged) is found dead within a few minutes and
// dropped as any lost peer. Seconds of the kernel's: never scaled by VELT_TIME_SCALE.
const int kKeepAliveIdleSeconds = 60;      // TCP_KEEPIDLE: silence before the first probe
const int kKeepAliveIntervalSeconds = 10;  // TCP_KEEPINTVL: between probes
const int kKeepAliveProbes = 6;            // TCP_KEEPCNT: unanswered probes that end it
// TCP_USER_TIMEOUT: sent data unacknowledged this long ends the connection (no keep-alive
// probe goes out while data waits for its acknowledgement).
const int kUserTimeoutSeconds = 120;

// Turns keep-alive on with the values above. A setsockopt that fails is logged, never
// fatal; false when any failed.
bool SetKeepAlive(int fd);

// Makes a connected client socket non-blocking with TCP_NODELAY and keep-alive. False when
// it cannot be made non-blocking.
bool PrepareClientSocket(int fd);

// The local port a socket is bound to, or -1.
int LocalPort(int fd);

// Closes a socket, ignoring errors; does nothing for -1.
void CloseSocket(int fd);
