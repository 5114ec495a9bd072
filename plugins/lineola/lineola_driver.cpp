// The scanner device: settings, status, the probe that finds the scanner, and the state
// machine of its worker. The read of a document lives in scanner_read.cpp.
#include "lineola_driver.h"

#include <cstring>

#include "debug_out.h"
#include "document_vocabulary.h"
#include "hid_library.h"
#include "lineola_texts.h"
#include "velt/time_scale.h"
#include "worker_abandon.h"

namespace lineola {

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name) {
    if (pHost) {
        int value = 0;
        // An id that getInt does not deliver keeps the member's default, because value is copied
        // only on success.
        if (pHost->getInt(szDeviceName, "VENDOR_ID", &value)) iVendorId = value;
        if (pHost->getInt(szDeviceName, "PRODUCT_ID", &value)) iProductId = value;
    }
    HidDeviceCreated();
}

MyDriver::~MyDriver() {
    // hidapi is released only once this device's worker can no longer call it.
    RequestStop();
    if (Abandoned()) return;
    if (!WaitWorker(iWorkerStopWaitMs.load())) {
        AbandonWorker(*this);
        return;
    }
    HidDeviceEnded();
}

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    AddStateStatus(status, iState.load());
    return 1;
}

void MyDriver::inicio(int) {
    if (pHost) pHost->writeLog(kLogInicio);
}

void MyDriver::fin(int) {
    // Closing also clears pDevice, so a later read opens the scanner anew; the state set below
    // sends the next pass through Probe.
    closeDevice();
    iState = ST_NOT_INITIALIZED;
}

bool MyDriver::Ready() {
    DebugOut(kDebugReady);
    return iState.load() != ST_NOT_INITIALIZED;
}

void MyDriver::process() {
    if (bCancelCommand) {
        // The read under way (if any) is given up; a request replacing it is taken below.
        if (iState == ST_READING_DOCUMENT) DropRequest();
        // A cancel that arrives before the scanner was found must not skip the probe, so that
        // state is kept and only the flag is cleared.
        if (iState != ST_NOT_INITIALIZED) iState = ST_READY;
        bCancelCommand = false;
    }
    if (iState == ST_READY) {
        VECTOR_PARAMETERS params;
        if (waitRequest(params, true)) {
            if (strcmp(RequestName(), document::ReadDocument) == 0)
                iState = ST_READING_DOCUMENT;
            else
                setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
        }
    }
    // The state is loaded again here, so a request accepted just above is started in this same
    // pass.
    switch (iState.load()) {
        case ST_NOT_INITIALIZED:
            Probe();
            break;
        case ST_READY:
            Pause(kIdlePauseMs);
            break;
        case ST_READING_DOCUMENT:
            ReadDocument();
            // If the scanner could not be opened the state is still ST_READING_DOCUMENT, and this
            // pause comes between one try and the next.
            OperationPause(kReadPauseMs, true);
            break;
    }
}

// iProbeFailures alone picks the phase: 0 to 9 try the scanner, 10 writes the limit line and moves
// on to 11, and from 11 on a pass only idles. Without that extra step the line would be logged on
// every pass.
void MyDriver::Probe() {
    if (iProbeFailures > kProbeLimit) {
        Pause(kIdlePauseMs);
        return;
    }
    if (iProbeFailures == kProbeLimit) {
        LogLine(kLogProbeLimit);
        ++iProbeFailures;
        return;
    }
    if (AutoScan()) {
        iState = ST_READY;
        return;
    }
    ++iProbeFailures;
    LogLine(kLogProbeFailed);
    OperationPause(ScaledMs(kProbePauseMs));
}

bool MyDriver::AutoScan() {
    DebugOut(kDebugAutoScan);
    hid_device* device = nullptr;
    // The settings are ints but USB ids have 16 bits, so only the low half is passed on: 0x105E0
    // would become 0x05E0.
    device = HidOpen(static_cast<unsigned short>(iVendorId & 0xFFFF),
                     static_cast<unsigned short>(iProductId & 0xFFFF));
    if (!device) {
        DebugOut(kDebugCannotOpen);
        return false;
    }
    // The probe only has to show that the scanner opens; ReadDocument opens a handle of its own.
    hid_close(device);
    return true;
}

void MyDriver::LogLine(const char* text) {
    if (pHost) pHost->writeLog(text);
    DebugOut(text);
}

}  // namespace lineola

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new lineola::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "DocumentReader");
    AddTextParameter(info, "Tech", "PDF-417");
    AddTextParameter(info, "Maker", "Motorola DS4208");
    AddTextParameter(info, "Operation", "Command");
}
