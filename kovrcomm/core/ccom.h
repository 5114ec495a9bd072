#pragma once
// The controller link's serial port: COM port n, exclusive, raw 8N1 without flow control,
// on the platform's serial line layer. Bytes a wait has taken but not yet handed out are
// kept for the next read, as if they were still queued in the driver.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "deadline.h"
#include "kovr_frame.h"
#include "link_limits.h"

class SerialPort;

namespace kovr {

class CCom {
  public:
    explicit CCom(LinkStatus& status);
    virtual ~CCom();
    CCom(const CCom&) = delete;
    CCom& operator=(const CCom&) = delete;

    // Opens COM port n at the rate (0: 115200): 1, or 0 with error 1 (no such port, busy)
    // or 2 (the rate or settings refused; the port is released again). An open port is
    // closed first.
    int Open(int port, int baud);
    void Close();
    // Writes n bytes after discarding unread input (nothing written is dropped), DTR raised
    // meanwhile: n once they have left, or -1.
    int Write(const uint8_t* data, size_t n);
    // Reads exactly n bytes when at least n are queued: n; fewer queued: 0 at once; -1 on a
    // failure of the port.
    int Read(uint8_t* buffer, size_t n);
    // Waits for n bytes up to the deadline without spinning: n; 0 when the limit passed
    // first (what arrived stays queued for the next read); -1 on a failure of the port.
    int WaitRead(uint8_t* buffer, size_t n, const Deadline& deadline);
    // The wake-up burst: 4 x max(100, 100 x (baud / 9600)) bytes of 0xCC.
    void WakeUp();
    bool IsOpen() const { return m_open; }
    int Baud() const { return m_baud; }

  private:
    // Moves up to `want` waiting bytes into the kept ones. False when the port failed.
    bool Take(size_t want);
    // Hands out n bytes (at least n are kept or waiting): the kept ones first.
    int Deliver(uint8_t* buffer, size_t n);

    LinkStatus& m_status;
    bool m_open = false;
    int m_baud = 115200;
    std::unique_ptr<SerialPort> m_port;
    uint8_t m_keep[kMaxDataFrameSize];
    size_t m_kept = 0;
};

}  // namespace kovr
