#pragma once
// The MRZ reader on its serial port: it sends, each time a document passes, the zone's
// lines wrapped in start and end bytes, and never receives anything. The port is opened
// for this reader alone, raw 57600 8N1 with DTR and RTS up, and read without blocking for
// longer than 100 ms. Bytes that do not finish a record yet are kept for the next read.
#include <memory>
#include <string>
#include <vector>

#include "frame_records.h"
#include "mrz_zone.h"
#include "platform/serial/serial_port.h"

namespace mrzline {

class AccessOCR32x {
  public:
    static constexpr int kLineRate = 57600;
    static constexpr size_t kReadSize = 1024;
    static constexpr int kReadWaitMs = 100;

    // Opens the reader's port: "\\.\COMn" or "COMn" is COM port n, a name beginning with
    // "/" a device path. Nothing when the port is missing, busy or cannot be set up.
    static std::unique_ptr<AccessOCR32x> Create(const char* portName);
    virtual ~AccessOCR32x() = default;
    AccessOCR32x(const AccessOCR32x&) = delete;
    AccessOCR32x& operator=(const AccessOCR32x&) = delete;

    // The start and end bytes of a frame.
    void SetFraming(const Framing& framing);
    // Reads what the reader sent (waiting at most 100 ms) and returns every record it
    // finished, parsed, in order. Once the port is lost, the bytes kept are records too
    // and PortLost() tells it; the reader is then of no further use.
    std::vector<DocumentInfo> CheckFrame();
    bool PortLost() const { return lost; }
    const std::string& Path() const { return port.Path(); }

  private:
    AccessOCR32x() = default;

    SerialPort port;
    Framing framing;
    FrameRecords records;
    bool lost = false;
};

}  // namespace mrzline
