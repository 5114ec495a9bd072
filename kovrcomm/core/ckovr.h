#pragma once
// The one controller link of the process: the serial port or the TCP socket, the machine id
// and the frame operations (send a command and wait for its acknowledgement, execution
// results, data frames, big data, the serial start handshake).
#include <cstddef>
#include <cstdint>

#include "ccom.h"
#include "csockudp.h"
#include "kovr_frame.h"
#include "link_limits.h"

namespace kovr {

enum LinkMode { kModeTcp = 0, kModeSerial = 1 };

class CKOVR {
  public:
    explicit CKOVR(const LinkLimits& limits)
        : m_limits(limits), m_com(m_status), m_sock(m_status, m_limits) {}
    virtual ~CKOVR() = default;
    CKOVR(const CKOVR&) = delete;
    CKOVR& operator=(const CKOVR&) = delete;

    LinkStatus& Status() { return m_status; }
    int Mode() const { return m_mode; }
    void SetBaud(int baud) { m_baud = baud; }
    void SetHost(uint32_t host) { m_host = host; }
    void SetMachineId(uint16_t id) { m_machineId = id; }
    uint16_t MachineId() const { return m_machineId; }
    const LinkLimits& Limits() const { return m_limits; }

    // Opens the link of the mode: COM port `serialPort` at the stored rate, or the stored
    // host at `tcpPort`. 1 when it opened, else 0.
    int Open(int mode, int serialPort, uint16_t tcpPort);
    // Closes the link of the current mode (orderly).
    void End();
    // Closes both links (before a new start).
    void CloseAll();
    // Closes the link before a reconnection (TCP: abortive).
    void DropLink();

    // Command frame, then its acknowledgement (3 attempts on a serial line, 1 over TCP):
    // 1 accepted, 0 not accepted, -1 failure.
    int SendCommand(uint16_t command, uint16_t param1, uint32_t param2);
    // 1 status 1; 0 status 2 (error 8), another status or, on a serial line, no answer;
    // -1 malformed, or no complete answer over TCP.
    int WaitAck(std::chrono::milliseconds serialLimit);
    int RecExeResult(int16_t* result, uint32_t* value);
    int ReceiveCommand(CommandFields* fields);
    int SendData(const uint8_t* data, size_t n);
    int RecData(uint8_t* buffer, size_t n);
    int SendBigData(const uint8_t* data, size_t n);
    int RecBigData(uint8_t* buffer, size_t n);
    int SendDataPolling(const void* data, size_t n);
    int RecDataPolling(void* buffer, size_t n);
    int StartCom();
    void ComWakeUp() { m_com.WakeUp(); }
    int ReceiveAvailable() const;

  private:
    // Writes a whole frame on the link: true when all of it went out.
    bool Put(const uint8_t* frame, size_t n);
    // Waits for n bytes: n; 0 nothing within the serial limit; -1 (TCP: incomplete, serial:
    // port failure).
    int Get(uint8_t* buffer, size_t n, std::chrono::milliseconds serialLimit);

    LinkStatus m_status;
    const LinkLimits m_limits;
    int m_mode = kModeTcp;
    CCom m_com;
    int m_baud = 115200;
    CSockUdp m_sock;
    uint32_t m_host = 0;
    uint16_t m_machineId = 1;
};

}  // namespace kovr
