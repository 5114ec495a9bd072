#pragma once
// What the library's exports do, one operation per export: the last error code, the
// transport flag, the saved TCP parameters for reconnecting, and the one CKOVR. Every
// operation but GetLastError clears the error first. No lock: the caller serialises.
#include <cstdint>

#include "ckovr.h"
#include "link_limits.h"

namespace kovr {

class KovrLink {
  public:
    explicit KovrLink(const LinkLimits& limits) : m_kovr(limits) {}

    int GetLastError() const { return m_error; }
    int StartComPolling(int port, int baud);
    int StartCom(int port, int baud);
    int StartUdp(uint32_t host, uint16_t port, int key);
    short SetMachineID(uint16_t id);
    int SendCommand(uint16_t command, uint16_t param1, uint32_t param2);
    int RecExeResult(short* result, uint32_t* value);
    int SendDataPolling(const void* data, int n);
    int RecDataPolling(void* buffer, int n);
    int SendData(const uint8_t* data, int n);
    int RecData(uint8_t* buffer, int n);
    int SendBigData(const uint8_t* data, int n);
    int RecBigData(uint8_t* buffer, int n);
    int ComWakeUp();
    int End();
    int ReceiveAvailable();
    int ReceiveCommand(short* command, short* param1, int* param2);

  private:
    // Serial open without handshake (StartComPolling's body).
    int OpenSerial(int port, int baud);
    // Connect and open the session with the saved parameters (StartUdp's body).
    int OpenSession();
    // Abortive close, then a new connection and session: true, or false with error 8
    // (refused) or 6.
    bool Reconnect();

    CKOVR m_kovr;
    int& m_error = m_kovr.Status().error;
    int m_tcp = 0;
    uint32_t m_savedHost = 0;
    uint16_t m_savedPort = 0;
    int m_savedKey = 0;
};

}  // namespace kovr
