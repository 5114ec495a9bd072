#ifndef KOVRCOMM_H
#define KOVRCOMM_H
/* The fingerprint controller link library (libKOVRCOMM.so): one link per process to the
 * controller, over a serial port or a TCP connection. Results: 1 success; 0 not accepted
 * or failed open; -1 failure. GetLastErrorX gives the last error code (0 none, 1 serial
 * port not opened, 2 serial settings refused, 3 unused, 4 socket or socket option, 5 TCP
 * connection failed, 6 serial handshake or TCP reconnection failed, 7 TCP session not
 * opened, 8 refused); every other export clears it first. No lock inside: call from one
 * thread at a time.
 *
 * Each export keeps a fixed number (in the comment before it); Linux has no ordinals, so
 * callers bind by name. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVRCOMM_API __attribute__((visibility("default")))

/* 1: the last error code; does not clear it. */
KOVRCOMM_API int GetLastErrorX(void);
/* 2: serial link without handshake on COM port `port` at `baud` (0: 115200). 1/0. */
KOVRCOMM_API int StartComPollingX(int port, int baud);
/* 3: as 2, then the start handshake, three attempts. 1/0 (error 6, or 8 when refused). */
KOVRCOMM_API int StartComX(int port, int baud);
/* 4: TCP link to `host` (IPv4, host byte order):`port` and a session opened with `key`.
 * 1/0 (error 4, 5 or 8 for the connection, 7 for the session). */
KOVRCOMM_API int StartUdpX(uint32_t host, uint16_t port, int key);
/* 5: the machine id of every later frame sent and expected; gives it back. */
KOVRCOMM_API short SetMachineIDX(uint16_t machineId);
/* 6: a command: 1 accepted, 0 not accepted, -1 failure. Over TCP a command that is not
 * accepted, and the first command after a failed receive, reconnect and resend once. */
KOVRCOMM_API int SendCommandX(uint16_t command, uint16_t param1, uint32_t param2);
/* 7: an execution result; either output may be null. 1/-1. */
KOVRCOMM_API int RecExeResultX(short* result, uint32_t* value);
/* 8: serial only: n raw bytes out. 1/-1. */
KOVRCOMM_API int SendDataPollingX(const void* data, int n);
/* 9: serial only: n raw bytes already queued. 1/-1. */
KOVRCOMM_API int RecDataPollingX(void* buffer, int n);
/* 10: one data frame of n bytes (n <= 1020). 1/-1. */
KOVRCOMM_API int SendDataX(const uint8_t* data, int n);
/* 11: one data frame of exactly n bytes (n <= 1020). 1/-1. */
KOVRCOMM_API int RecDataX(uint8_t* buffer, int n);
/* 12: n bytes as data frames of at most 1020 bytes; n = 0 sends nothing. 1/-1. */
KOVRCOMM_API int SendBigDataX(const uint8_t* data, int n);
/* 13: n bytes received as data frames of at most 1020 bytes. 1/-1. */
KOVRCOMM_API int RecBigDataX(uint8_t* buffer, int n);
/* 14: serial wake-up burst of 0xCC bytes; nothing when the port is closed. Gives 0. */
KOVRCOMM_API int ComWakeUpX(void);
/* 15: closes the link. Gives 0. */
KOVRCOMM_API int EndX(void);
/* 16: TCP: 1 when the socket can be read right now; 0 otherwise and on a serial link. */
KOVRCOMM_API int ReceiveAvailableX(void);
/* 17: a command frame sent by the controller; null outputs are skipped. 1/-1. */
KOVRCOMM_API int ReceiveCommandX(short* command, short* param1, int* param2);

#ifdef __cplusplus
}
#endif

#endif
