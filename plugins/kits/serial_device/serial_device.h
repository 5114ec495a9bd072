#pragma once
// The base of a device driven on one serial port by its worker: the port, closed only once
// the worker has ended, and the status of a device that tells only whether it has a request
// ("Value" "Busy" while one waits or runs, else "Ready"; "LastError" "0").
#include "driver_skeleton.h"
#include "platform/serial/serial_port.h"

namespace serial_device {

class CSerialDevice : public CDriverSkeleton {
  public:
    CSerialDevice(VeltServer* server, int id, const char* name)
        : CDriverSkeleton(server, id, name) {}
    // Stops the worker, then closes the port.
    ~CSerialDevice() override;

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override {}

  protected:
    SerialPort port;
};

}  // namespace serial_device
