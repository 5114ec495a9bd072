#pragma once
// The serial binary-frame link of two RFID readers. The host sends a command frame
//   01, length n + 8 (low byte first), two header bytes, command, n data bytes, X, ~X
// (X the exclusive-or of every byte before it) and the reader answers with a frame of the
// same shape. The Transpo build sends the header 10 80 and treats an answer whose second
// header byte ends in binary 10 as "no tag"; the Lowband build sends 03 and the
// application id, writes an opening text when the port opens, and takes every answer frame
// waiting.
//
// A device owns one link and uses it from its worker thread only; the port number and the
// status may be read from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "reader_port.h"

namespace reader_link {

class CReaderLink {
  public:
    enum class Build { Transpo, Lowband };

    // Results of SendCommand.
    static constexpr int kAnswered = 6;   // ACK
    static constexpr int kNoAnswer = 21;  // NAK
    // Results of Receive.
    static constexpr int kFrame = 2;
    static constexpr int kNothing = 0;
    static constexpr int kError = -1;
    // Status values the link sets.
    static constexpr int kStatusOk = 0;
    static constexpr int kStatusFrameError = 1;
    static constexpr int kStatusReadError = 18;
    static constexpr int kStatusAccessTimeout = 28;
    static constexpr int kStatusNoTag = 31;
    static constexpr int kStatusCrcError = 231;

    static constexpr int kMaxData = 64;     // data bytes an answer can hold
    static constexpr int kMaxCommand = 56;  // data bytes a command can carry

    // Port number 0, 9600 bits per second, closed, status 0. Without a port of its own the
    // link uses the COM ports.
    explicit CReaderLink(Build build, std::unique_ptr<ReaderPort> port = nullptr);
    ~CReaderLink();
    CReaderLink(const CReaderLink&) = delete;
    CReaderLink& operator=(const CReaderLink&) = delete;

    // How the link waits between polls (`pause(ms)`, by default a plain sleep) and when it
    // gives a command up (`giveUp()`, by default never): checked before every write and
    // after every wait, it makes SendCommand return kNoAnswer at once with nothing more
    // written and the status unchanged.
    void SetPacing(std::function<void(int)> pause, std::function<bool()> giveUp);

    int Port() const { return portNumber.load(); }
    int Baud() const { return baudRate; }
    bool IsOpen() const { return port->IsOpen(); }
    int Status() const { return status.load(); }
    const char* StatusText() const { return StatusText(status.load()); }
    static const char* StatusText(int status);

    // A new number closes an open port first; the port is not reopened.
    void SetPort(int number);
    // Stores the rate and applies it to an open port (a refusal is ignored).
    void SetBaud(int rate);
    // Opens (COM 1 to 39 only) and configures the port, or closes it. A port that does
    // not open or refuses its settings stays closed.
    void Open(bool open);

    // Takes the waiting bytes into the receiver: kFrame when a good answer was completed,
    // kNothing when none was, kError on a line error or a bad frame.
    int Receive();
    // Sends a command (the Lowband build addresses it to application `head`; the Transpo
    // build ignores `head`) and waits for its answer, sending it again after damaged
    // answers: kAnswered with the answer's data in Data(), or kNoAnswer. Input waiting
    // before each write is dropped. More than kMaxCommand data bytes: kNoAnswer, nothing
    // written.
    int SendCommand(uint8_t head, uint8_t command, uint16_t length, const uint8_t* data);

    // Data bytes of the last good answer (after its command byte), and their count.
    const uint8_t* Data() const { return receiveData; }
    int DataLength() const { return dataLength; }

  private:
    // Feeds one byte to the receiver. Returns kFrame or kError at a frame's end, kError for
    // a frame that cannot be taken, else kNothing; `noTag` is set at a "no tag" header.
    int Feed(uint8_t byte);
    void ResetReceiver() { rxState = 0; }
    void Wait(int ms);
    bool GivingUp() const { return giveUp && giveUp(); }

    const Build build;
    std::unique_ptr<ReaderPort> port;
    std::function<void(int)> pause;
    std::function<bool()> giveUp;

    std::atomic<int> portNumber{0};
    int baudRate = 9600;
    std::atomic<int> status{0};

    uint8_t transmit[64] = {};
    uint8_t receiveData[kMaxData] = {};
    int dataLength = 0;

    // The answer frame being received; its data reach receiveData only at a good end.
    uint8_t frameData[kMaxData] = {};
    int frameIndex = 0;
    int remaining = 0;
    int lengthLow = 0;
    uint16_t receivedCheck = 0;
    uint16_t runningCheck = 0;
    bool noTag = false;
    int rxState = 0;
};

}  // namespace reader_link
