/*
 * Polls a serial port and raises an event for each tag line the parser completes. process()
 * answers at most one request per call, opens the port if state is 0, and then lets ReadLine feed
 * the waiting bytes to the parser. The parser keeps a half-received line between calls, so it is
 * reset wherever the byte stream breaks: on opening, closing and line errors.
 */
#include "nordtag_driver.h"

#include <cstring>
#include <string>

#include "debug_out.h"

namespace nordtag {

namespace {

constexpr int kRetryPauseMs = 200;
constexpr int kIdlePauseMs = 200;
constexpr char kFinderName[] = "USB Serial Port";

}  // namespace

void MyDriver::fin(int) {
    // Released, so that the device loaded next can open the port.
    port.Close();
    state = 0;
    parser.Reset();
}

void MyDriver::Event(const char* name, const char* value) {
    // value may be null, as for "CONNECTED", and must not reach %s in that form.
    DebugOutF("Nordtag::process() : %s %s\n", name, value ? value : "");
    pHost->sendEvent(iDeviceId, name, value, nullptr);
}

int MyDriver::PortNumber() {
    int number = 0;
    if (!pHost->getInt(szDeviceName, "Puerto", &number)) number = 0;
    // The finder is asked only when "Puerto" is 0 or unreadable. A value such as 120 is kept and
    // then refused by Open.
    if (number == 0 && !pHost->getInt(DEVICEFINDER_SECTION, kFinderName, &number)) number = -1;
    return number;
}

bool MyDriver::Open() {
    portNumber = PortNumber();
    if (portNumber < 1 || portNumber > 99) return false;
    if (!port.OpenCom(portNumber)) return false;
    SerialStatus status;
    // Any failing step closes the port and leaves state at 0, so the next call starts over. Input
    // that was waiting before the opening is discarded.
    if (!port.Configure(9600, false) || !port.Status(status) || !port.DiscardInput()) {
        port.Close();
        return false;
    }
    parser.Reset();
    state = 1;
    Event("CONNECTED", nullptr);
    return true;
}

void MyDriver::process() {
    VECTOR_PARAMETERS params;
    if (waitRequest(params, true)) setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    if (state.load() == 0 && !Open()) {
        Pause(kRetryPauseMs);
        return;
    }
    ReadLine();
}

void MyDriver::ReadLine() {
    SerialStatus status;
    if (!port.Status(status)) {
        // Taken before Close(), which could otherwise replace the error being reported.
        const std::string text = SerialPort::SystemErrorText(port.LastError());
        port.Close();
        state = 0;
        parser.Reset();
        Event("Error", text.c_str());
        return;
    }
    // The waiting bytes and the half-read line are dropped together, since a line with a damaged
    // or lost byte cannot be continued; the port stays open.
    if (status.errors) {
        port.DiscardInput();
        parser.Reset();
        return;
    }
    if (status.waiting == 0) {
        Pause(kIdlePauseMs);
        return;
    }
    unsigned char bytes[256];
    // Reads no more than was reported waiting, in pieces: 600 bytes take reads of up to 256, 256
    // and 88. Value() is used at once because the next bytes fed may overwrite it.
    for (size_t left = status.waiting; left > 0;) {
        const long n = port.Read(bytes, left < sizeof bytes ? left : sizeof bytes);
        if (n <= 0) return;
        for (long i = 0; i < n; ++i)
            if (parser.Feed(bytes[i])) Event("Tag", parser.Value());
        left -= static_cast<size_t>(n);
    }
}

}  // namespace nordtag

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new nordtag::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReader");
    AddTextParameter(info, "Tech", "MIFARE|ICODE|UNIQUE");
    AddTextParameter(info, "Maker", "IDESCO");
    AddTextParameter(info, "Operation", "Event");
}
