// The read of one document: open the scanner, drop a report already waiting, send the
// trigger, wait for the barcode report in short slices (so that stop and cancel are seen),
// answer, close.
#include <cstring>

#include "barcode.h"
#include "debug_out.h"
#include "document_vocabulary.h"
#include "hid_library.h"
#include "lineola_driver.h"
#include "lineola_texts.h"

namespace lineola {

void MyDriver::ReadDocument() {
    DebugOut(kDebugReading);
    if (!pDevice) openDevice();
    // Not openable now: tried again on the next pass, the request still unanswered.
    if (!pDevice) return;

    hid_set_nonblocking(pDevice, 1);
    // A report that came before the trigger belongs to nobody's request.
    hid_read_timeout(pDevice, abReport, kTriggerSize, 0);
    SendTrigger();

    int n = 0;
    switch (WaitReport(n)) {
        case WaitEnd::Stopped:
            closeDevice();
            return;
        case WaitEnd::Cancelled:
            DropRequest();
            return;
        case WaitEnd::Report:
            break;
    }
    if (n < 0 && pHost)
        pHost->sendEvent(iDeviceId, kEventReadFailed, kEventReadFailedValue, kEventReadFailedBody);
    // Ready again before the answer, so that a client asking at once finds the device ready.
    iState = ST_READY;
    closeDevice();
    Answer(n);
}

void MyDriver::openDevice() {
    pDevice = HidOpen(static_cast<unsigned short>(iVendorId & 0xFFFF),
                      static_cast<unsigned short>(iProductId & 0xFFFF));
    if (!pDevice) DebugOut(kDebugCannotOpen);
}

void MyDriver::closeDevice() {
    if (pDevice) hid_close(pDevice);
    pDevice = nullptr;
}

void MyDriver::SendTrigger() {
    abReport[0] = 0x01;
    abReport[1] = 0x81;
    memset(abReport + 2, 0, kTriggerSize - 2);
    if (hid_write(pDevice, abReport, kTriggerSize) < 0) DebugOut(kDebugCannotWrite);
}

MyDriver::WaitEnd MyDriver::WaitReport(int& n) {
    // No overall time-out: a silent scanner keeps the request until it is cancelled,
    // replaced or the device stops.
    for (;;) {
        n = hid_read_timeout(pDevice, abReport, kReportSize, kReportSliceMs);
        if (n != 0) return WaitEnd::Report;
        if (bStop) return WaitEnd::Stopped;
        if (bCancelCommand) return WaitEnd::Cancelled;
    }
}

void MyDriver::DropRequest() {
    closeDevice();
    AbandonRequest();
    iState = ST_READY;
    bCancelCommand = false;
}

void MyDriver::Answer(int n) {
    const Barcode barcode = parseBarcode(abReport, n);
    if (!barcode.supported) {
        if (pHost)
            pHost->sendEvent(iDeviceId, document::EventError, document::ErrDocumentNotSupported,
                             nullptr);
        setResponse(lstEmptyParameters, kErrDocumentNotSupported);
        return;
    }
    VECTOR_PARAMETERS fields;
    document::AddDocumentField(fields, document::DNI_NUMBER, barcode.number.c_str());
    document::AddDocumentField(fields, document::DNI_SURNAMES, barcode.surnames.c_str());
    document::AddDocumentField(fields, document::DNI_FIRSTNAME, "");
    document::AddDocumentField(fields, document::DOC_NUMBER, "");
    document::AddDocumentField(fields, document::DOC_VALIDATED, "1");
    document::AddDocumentField(fields, document::DOC_IS_DNI, "1");
    document::AddDocumentField(fields, document::DOC_IS_PASSPORT, "0");
    setResponse(fields, ERR_OK);
}

}  // namespace lineola
