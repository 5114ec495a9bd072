#pragma once
// What the reader link needs of a serial line: a COM port (SerialReaderPort), or a port of
// the test's own.
#include <cstddef>

#include "platform/serial/serial_port.h"

namespace reader_link {

class ReaderPort {
  public:
    virtual ~ReaderPort() = default;
    // Opens COM port n; false when it does not open.
    virtual bool Open(int comNumber) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // Raw 8N1 at the rate, DTR and RTS low.
    virtual bool Configure(int rate) = 0;
    virtual bool SetRate(int rate) = 0;
    // Line errors since the last call and bytes waiting; false when the line is gone.
    virtual bool Status(SerialStatus& status) = 0;
    // Drops input not read yet (never output).
    virtual void DiscardInput() = 0;
    // Reads up to size waiting bytes without waiting: the count, 0 when none, -1 on error.
    virtual long Read(void* buffer, size_t size) = 0;
    // Bytes written (all of them on success).
    virtual size_t Write(const void* data, size_t size) = 0;
};

// The real line.
class SerialReaderPort : public ReaderPort {
  public:
    bool Open(int comNumber) override;
    void Close() override { port.Close(); }
    bool IsOpen() const override { return port.IsOpen(); }
    bool Configure(int rate) override { return port.Configure(rate, false); }
    bool SetRate(int rate) override { return port.SetRate(rate); }
    bool Status(SerialStatus& status) override { return port.Status(status); }
    void DiscardInput() override { port.DiscardInput(); }
    long Read(void* buffer, size_t size) override { return port.Read(buffer, size); }
    size_t Write(const void* data, size_t size) override { return port.Write(data, size); }

  private:
    SerialPort port;
};

}  // namespace reader_link
