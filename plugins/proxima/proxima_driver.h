#pragma once
// Proxima: a serial card reader/writer with a short ASCII command set, on the COM port
// "Puerto" at 9600 baud 8N1 with DTR and RTS on. "ReadCard" sends "BR" and answers the
// card's number as the decimal "Tarjeta"; "WriteCard" sends "BD" + 10 hexadecimal digits +
// "BS" and waits for "Y\r\n". A pass that gets no good answer is sent again; the tenth
// failed pass answers 1006.
//
// States: 0 port not open, 1 ready, 2 reading, 3 writing. The device is always listed and
// takes requests while its port is closed: they wait in the slot until the port opens. Once
// open, the port stays open until the device stops (a pulled adapter makes every pass fail
// until the device is loaded again). A cancelled request (Abort, Release, a replacing
// Invoke) or a stop sends nothing more, counts no failure and gets no answer.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "serial_device.h"

namespace proxima {

class MyDriver : public serial_device::CSerialDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name)
        : serial_device::CSerialDevice(server, id, name) {}

    void fin(int) override;
    void readConfig() override;
    void process() override;
    bool Ready() override { return true; }

  private:
    enum Outcome { kDone, kFailed, kCancelled };

    void Open();
    void TakeRequest();
    Outcome ReadPass(VECTOR_PARAMETERS& response);
    Outcome WritePass();
    // Clears line errors, drops unread input and writes the command.
    Outcome Send(const char* bytes, size_t size);
    // Up to five reads of `size` bytes after `waitMs`, 200 ms apart; kDone when one read
    // took all of them into answer.
    Outcome Receive(int waitMs, char* answer, size_t size);
    void PassFailed();
    bool Cancelled() const { return bCancelCommand || bStop; }

    std::atomic<int> state{0};
    int64_t cardNumber = 0;
    int failures = 0;
    int configuredPort = 0;
};

}  // namespace proxima
