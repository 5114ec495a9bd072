#pragma once
// Nordtag: a serial tag reader that sends a line by itself whenever a tag comes near; the
// device raises "Tag" with the tag's number for every complete line and takes no request
// (each is answered 1005 at once). The port is "Puerto" (read at every opening), else the
// COM port the server's device finder gives for a device named "USB Serial Port"; 9600
// baud 8N1, DTR and RTS off; nothing is ever written to it.
//
// States: 0 port not open (not listed; opened again every 200 ms), 1 port open ("CONNECTED"
// on entry). A line that fails ("Error" with the system's text) closes the port and
// returns to 0. The port is released when the device stops, so a reloaded device can open
// it again.
#include <atomic>

#include "serial_device.h"
#include "tag_parser.h"

namespace nordtag {

class MyDriver : public serial_device::CSerialDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name)
        : serial_device::CSerialDevice(server, id, name) {}

    void fin(int) override;
    void readConfig() override {}
    void process() override;
    bool Ready() override { return state.load() == 1; }

  private:
    bool Open();
    // The port number: "Puerto", else the device finder's answer.
    int PortNumber();
    void ReadLine();
    void Event(const char* name, const char* value);

    std::atomic<int> state{0};
    TagParser parser;
    int portNumber = 0;
};

}  // namespace nordtag
