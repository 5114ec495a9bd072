#pragma once
// Small TCP socket library of the server: address resolution, connect, listen and the
// error report. Sockets are plain file descriptors; -1 means none.
#include <netinet/in.h>

#include <cstdio>

// Fills an IPv4 address from a host (nullptr = any address; dotted quad; else a name
// lookup, first address) and a service (a number in C notation: decimal, 0x hexadecimal or
// 0 octal; else a service name looked up for the protocol). Reports and returns false when
// either cannot be resolved.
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

// Makes a connected client socket non-blocking with TCP_NODELAY. False when it fails.
bool PrepareClientSocket(int fd);

// The local port a socket is bound to, or -1.
int LocalPort(int fd);

// Closes a socket, ignoring errors; does nothing for -1.
void CloseSocket(int fd);
