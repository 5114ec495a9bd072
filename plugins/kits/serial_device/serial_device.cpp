#include "serial_device.h"

namespace serial_device {

CSerialDevice::~CSerialDevice() {
    // The worker uses the port: it ends before the port closes.
    RequestStop();
    if (!Abandoned()) WaitWorker(iWorkerStopWaitMs.load());
}

int CSerialDevice::getStatus(VECTOR_PARAMETERS& status) {
    AddTextParameter(status, "Value", RequestPending() ? "Busy" : "Ready");
    AddTextParameter(status, "LastError", "0");
    return 1;
}

}  // namespace serial_device
