#pragma once
// A serial line on termios: a COM port (see platform/com_ports.h) or a terminal device
// opened by path, raw 8N1 without flow control, read without blocking and written to a
// deadline. A pty works as well as a UART: modem lines it lacks are not an error.
//
// Nothing written is ever thrown away by this layer: DiscardInput drops only unread input,
// Write returns once the bytes have left (or at its deadline), and Close lets them leave
// before it closes. Purge, which also drops unsent output, is for a caller that really
// means to take back what it wrote; no caller in the project does.
#include <cstddef>
#include <string>

// Line errors the driver counted (bits of SerialStatus::errors).
enum SerialError : unsigned {
    kSerialFrameError = 1,
    kSerialOverrun = 2,
    kSerialParityError = 4,
    kSerialBreak = 8,
    kSerialBufferOverrun = 16,
};

// What a wait for input found (SerialPort::ReadWithin).
enum class SerialInput {
    Data,     // bytes were read
    Nothing,  // nothing came within the time
    Lost,     // the line is gone (a pulled adapter, a pty whose other side closed)
};

struct SerialStatus {
    unsigned errors = 0;  // SerialError bits counted since the previous Status (or Open)
    size_t waiting = 0;   // bytes received and not read yet
};

class SerialPort {
  public:
    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens COM port n (the device comports::ComPortDevice names). False when n is below 1.
    bool OpenCom(int n);
    // Opens a terminal device for reading and writing, not as the controlling terminal,
    // for this port alone: another SerialPort (of any process, root's included) cannot
    // open it until this one closes. False (LastError set) when it does not open, is not
    // a terminal (ENOTTY) or is in use (EBUSY).
    bool Open(const std::string& path);
    bool IsOpen() const { return fd >= 0; }
    // Waits (bounded) for written bytes to leave, drops unread input and closes.
    void Close();

    // Raw 8N1 at `rate` bits per second (any rate the line takes, 56000 included), receiver
    // on, modem control lines ignored, no flow control, reads return at once. DTR and RTS
    // are raised with dtrRts, else lowered; a line without them (a pty) is no failure.
    bool Configure(int rate, bool dtrRts);
    // Changes only the rate.
    bool SetRate(int rate);

    // The line's error counts and waiting bytes. False (LastError: the call's error, else
    // EIO) when the line is gone: a pulled adapter, a pty whose other side closed.
    bool Status(SerialStatus& status);

    // Drops the bytes received and not read yet.
    bool DiscardInput();
    // Drops unread input and output not sent yet (see the top of this file).
    bool Purge();

    // Reads what is waiting, up to size bytes, without waiting: the count read, 0 when
    // nothing waits, -1 on an error (LastError).
    long Read(void* buffer, size_t size);
    // Waits up to waitMs for input, then reads what is there, up to size bytes (count: how
    // many). Lost (LastError set) tells a line that cannot be read any more apart from one
    // where nothing came: a hang-up or error condition, a read failing with EIO, ENXIO,
    // ENODEV or any other lasting error, or no bytes although the line signalled input.
    // Bytes that came before a hang-up are delivered first; the next call reports Lost.
    SerialInput ReadWithin(void* buffer, size_t size, int waitMs, size_t& count);
    // Writes all bytes, waiting for room up to 8 ms per byte plus 500 ms, then until they
    // have left the driver (within the same deadline). Returns the number of bytes handed
    // to the driver: size on success; fewer (LastError set, ETIMEDOUT at the deadline)
    // otherwise.
    size_t Write(const void* data, size_t size);

    int LastError() const { return lastError; }
    int Fd() const { return fd; }
    const std::string& Path() const { return path; }

    // The system's text for an error number.
    static std::string SystemErrorText(int err);

  private:
    bool Fail(int err);
    // Waits until the driver's output queue is empty or the deadline (monotonic ms) passes.
    bool WaitSent(long long deadlineMs);
    bool TakeErrorCounts(unsigned& errors);

    int fd = -1;
    int rate = 9600;
    int lastError = 0;
    std::string path;
    bool counted = false;  // the driver counts line errors
    int counts[5] = {};    // frame, overrun, parity, break, buffer overrun at the last look
};
