#pragma once
// The controller link's TCP client socket (a stream socket, whatever its name says).
// Non-blocking underneath; every wait is bounded by the link's TCP limit.
#include <cstddef>
#include <cstdint>

#include "link_limits.h"

namespace kovr {

class CSockUdp {
  public:
    CSockUdp(LinkStatus& status, const LinkLimits& limits) : m_status(status), m_limits(limits) {}
    virtual ~CSockUdp();
    CSockUdp(const CSockUdp&) = delete;
    CSockUdp& operator=(const CSockUdp&) = delete;

    // Connects to host:port (IPv4 address in host byte order). 1, or -1 with error 4
    // (socket or option), 8 (refused by the peer) or 5 (any other failure, the limit
    // included); a failed connect leaves no socket. An open socket is closed first.
    int Connect(uint32_t host, uint16_t port);
    // Orderly close: shuts down the sending side and closes.
    void Close();
    // Abortive close (linger on, 0 s): the peer sees a reset.
    void CloseHard();
    // Sends all n bytes within the limit; n, or -1 (broken flag set). Never raises SIGPIPE.
    int Send(const uint8_t* data, size_t n);
    // Receives exactly n bytes within the limit: n; 0 when the peer closed; -1 on failure or
    // at the limit (broken flag set).
    int Receive(uint8_t* buffer, size_t n);
    // Readiness to read right now (data, end of stream or an error pending).
    bool Readable() const;
    bool IsOpen() const { return m_socket >= 0; }

  private:
    LinkStatus& m_status;
    const LinkLimits& m_limits;
    int m_socket = -1;
};

}  // namespace kovr
