/*
 * Runs a document reader as a state machine stepped by process(). AutoScan sets up an
 * uninitialised device; a ready one takes requests in TakeRequest, and a read request leads to
 * readDocument, which acquires a document, gathers photo and fields, and sets the response. A
 * library error during the acquisition shuts the library down and sends the device back to
 * initialisation, whereas a document without a number only fails its request. The scanner library
 * is shared with the plug-in's other devices; the photo buffer belongs to the driver.
 */
#include "idvista_driver.h"

#include <cstring>
#include <string>

#include "acq_device.h"
#include "debug_out.h"
#include "dib_photo.h"
#include "document_vocabulary.h"
#include "output_fields.h"
#include "param_text.h"
#include "velt/time_scale.h"

namespace idvista {

namespace {

// Counted initialisation attempts of a device's life; after them the limit text.
constexpr int kInitAttempts = 4;
// Pause after a failed attempt (scaled in tests).
constexpr int kRetryPauseMs = 5000;
// Idle turn: ready with nothing to do, or past the limit.
constexpr int kIdlePauseMs = 100;

const char kAutoScanFailed[] = "Idvista: ST_NOT_INITIALIZED : AutoScan returned false\n";
const char kLimitText[] =
    "Idvista:Superado el l\xEDmite de intentos de inicializaci\xF3n. El dispositivo IcarBox no "
    "se podr\xE1 utilizar mientras no se vuelva a conectar y no se reinicie el servicio "
    "VeltDriver.\n";

// Progress of an acquisition, reported by the library while icarProcess runs.
void fnCallback(void* record) {
    const IcarCallbackRecord* r = static_cast<const IcarCallbackRecord*>(record);
    DebugOut(r && r->result != 0 ? "fnCallback OK" : "fnCallback ERROR");
}

}  // namespace

// A missing library does not throw here: the error is stored with SetInitError, and init throws it
// once the driver is in the table and its worker started.
MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name) {
    int acqDevice = -1;
    if (pHost && pHost->getInt(szDeviceName, "ICAR_ACQ_DEVICE", &acqDevice))
        m_iAcqDevice = acqDevice;
    acqDeviceName(m_iAcqDevice);

    std::string error;
    icar = AcquireIcarLibrary(error);
    if (!icar) {
        const std::string line = "Idvista: " ICAR_LIBRARY_FILE " no disponible: " + error;
        DebugOut(line.c_str());
        if (pHost) pHost->writeLog(line.c_str());
        SetInitError(ERR_CRITICAL_LIBRARY);
    }
}

MyDriver::~MyDriver() {
    if (m_pFoto && pHost) pHost->freeMem(m_pFoto);
    m_pFoto = nullptr;
}

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    AddStateStatus(status, m_iState.load());
    return 1;
}

void MyDriver::getErrorDescription(char* textOut, int code, const wchar_t*) {
    document::DescribeDocumentError(document::DocumentErrorTable::Idvista, code, textOut);
}

bool MyDriver::Ready() {
    DebugOut("Idvista::Ready()\n");
    return m_iState.load() != ST_NOT_INITIALIZED;
}

// A failure here is not counted: the state stays ST_NOT_INITIALIZED and process() tries again.
void MyDriver::inicio(int) {
    if (icar) AutoScan();
}

void MyDriver::fin(int) {
    m_iState = ST_NOT_INITIALIZED;
    if (icar) icar->icarCleanup();
}

void MyDriver::Trace(const char* text) {
    DebugOut(text);
    pHost->writeLog(text);
}

void MyDriver::RaiseError(const char* value) {
    pHost->sendEvent(iDeviceId, document::EventError, value, nullptr);
}

// The library calls' own return values are ignored; a pending error is the sign of failure. Its
// text goes out as an event, and true tells the caller to stop.
bool MyDriver::ReportLibraryError() {
    IcarError error{};
    if (icar->icarGetLastError(&error) == 0) return false;
    RaiseError(error.text ? error.text : "");
    return true;
}

bool MyDriver::AutoScan() {
    // Set first, so that each early return below leaves the device for process() to retry.
    m_iState = ST_NOT_INITIALIZED;
    icar->icarInit();
    if (ReportLibraryError()) return false;
    icar->icarSetPropertyNumber(20, static_cast<double>(m_iAcqDevice));
    icar->icarSetPropertyNumber(71, 0.0);
    icar->icarSetPropertyNumber(1, 5.0);
    icar->icarSetPropertyNumber(57, 1.0);
    icar->icarSetPropertyNumber(58, 1.0);
    if (ReportLibraryError()) return false;
    icar->icarProcessCallback(fnCallback);
    if (ReportLibraryError()) return false;
    m_iState = ST_READY;
    return true;
}

void MyDriver::process() {
    // init starts the worker before it looks at InitError, so a turn can come without a library.
    if (!icar) {
        Pause(kIdlePauseMs);
        return;
    }
    // A cancel does not lift an uninitialised device to ready, which would skip AutoScan.
    if (bCancelCommand) {
        if (m_iState != ST_NOT_INITIALIZED) m_iState = ST_READY;
        bCancelCommand = false;
        m_bFoto = 0;
    }
    // Runs before the switch so that a read request taken now is carried out in the same turn.
    TakeRequest();
    switch (m_iState.load()) {
        case ST_NOT_INITIALIZED:
            if (m_iInitAttempts < kInitAttempts)
                RetryInitialisation();
            else
                Pause(kIdlePauseMs);
            break;
        case ST_READING_DOCUMENT:
            DebugOut("Idvista::process() :  ST_READING_DOCUMENT ...\n");
            readDocument();
            break;
        default:
            Pause(kIdlePauseMs);
            break;
    }
}

void MyDriver::TakeRequest() {
    // Past the limit nothing will ever read a document: a request is answered at once
    // instead of waiting for good.
    const bool pastLimit = m_iState == ST_NOT_INITIALIZED && m_iInitAttempts > kInitAttempts;
    if (m_iState != ST_READY && !pastLimit) return;
    VECTOR_PARAMETERS params;
    if (!waitRequest(params, true)) return;
    // Without the parameter the previous request's choice stays; "1" turns the photo on, "0" or a
    // text without digits turns it off.
    if (params.Find("SendFoto")) m_bSendFoto = ParamInt(params, "SendFoto") > 0 ? 1 : 0;
    const bool read = strcmp(RequestName(), document::ReadDocument) == 0;
    if (read && !pastLimit) {
        m_bFoto = 0;
        m_iState = ST_READING_DOCUMENT;
        return;
    }
    setResponse(lstEmptyParameters, read ? ERR_OPERATION_FAILURE : ERR_UNKNOWN_COMMAND);
}

// A success does not reset the count. The fourth failure makes it 4; after the pause the limit
// text is written once and the count becomes 5, so process() stops retrying and TakeRequest starts
// refusing reads.
void MyDriver::RetryInitialisation() {
    if (AutoScan()) return;
    ++m_iInitAttempts;
    Trace(kAutoScanFailed);
    // The whole pause passes unless the driver stops: a request arriving waits for it.
    OperationPause(ScaledMs(kRetryPauseMs));
    if (m_iInitAttempts == kInitAttempts) {
        Trace(kLimitText);
        m_iInitAttempts = kInitAttempts + 1;
    }
}

void MyDriver::readDocument() {
    IcarOutput output{};
    icar->icarProcess(&output);
    if (ReportLibraryError()) {
        icar->icarDeleteOutput(&output);
        RaiseError(document::ErrOperationFailure);
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
        // The cleanup goes with this state: a later AutoScan begins again with icarInit.
        m_iState = ST_NOT_INITIALIZED;
        icar->icarCleanup();
        return;
    }
    // The photo comes first because addOutputFields sends the response; both read the record, so
    // it is released last.
    if (m_bSendFoto) addPhoto(output);
    addOutputFields(output);
    icar->icarDeleteOutput(&output);
}

// An early return leaves m_bFoto at 0, as TakeRequest set it, so the fields are still answered,
// without a photo. The pixels are copied without their header, which is why width and height are
// kept for the response.
void MyDriver::addPhoto(const IcarOutput& output) {
    if (!output.photo) return;
    DibPhoto photo;
    std::string why;
    if (!ReadDibHeader(output.photo, photo, why)) {
        DebugOutF("Idvista: photo left out: %s\n", why.c_str());
        return;
    }
    char* buffer = nullptr;
    if (photo.size > 0) {
        buffer = static_cast<char*>(pHost->allocMem(photo.size));
        if (!buffer) {
            DebugOutF("Idvista: photo left out: no memory for %d bytes\n", photo.size);
            return;
        }
        memcpy(buffer, output.photo + photo.pixelOffset, static_cast<size_t>(photo.size));
    }
    if (m_pFoto) pHost->freeMem(m_pFoto);
    m_pFoto = buffer;
    m_iFotoSize = photo.size;
    m_iFotoWidth = photo.width;
    m_iFotoHeight = photo.height;
    m_bFoto = 1;
}

void MyDriver::addOutputFields(const IcarOutput& output) {
    const DocumentFields fields = ParseOutputFields(output.fields);
    m_bNotValidated = fields.notValidated;
    m_iErrorCode = fields.errorCode;
    // Without a document number the request fails, but no library error is pending, so the state
    // returns to ready, not to initialisation.
    if (!fields.docNumberSeen) {
        RaiseError(document::ErrOperationFailure);
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
        m_bFoto = 0;
        m_iState = ST_READY;
        return;
    }
    VECTOR_PARAMETERS list;
    for (const auto& item : fields.items)
        document::AddDocumentField(list, item.first.c_str(), item.second.c_str());
    document::AddDocumentField(list, document::DOC_IS_DNI, fields.identitySeen ? "1" : "0");
    document::AddDocumentField(list, document::DOC_IS_PASSPORT, fields.otherTypeSeen ? "1" : "0");
    document::AddDocumentField(list, document::DNI_SURNAMES, fields.surnames.c_str());
    if (m_bFoto) {
        AddTextParameter(list, document::FotoWidth, std::to_string(m_iFotoWidth).c_str());
        AddTextParameter(list, document::FotoHeight, std::to_string(m_iFotoHeight).c_str());
        AddBinaryParameter(list, document::Foto, m_pFoto, m_iFotoSize);
    }
    // A document that was read but not validated is still answered with ERR_OK; DOC_VALIDATED "0"
    // and the error code tell the difference.
    if (m_bNotValidated) {
        AddTextParameter(list, document::DOC_VALIDATED, "0");
        AddTextParameter(list, document::ERROR_CODE, std::to_string(m_iErrorCode).c_str());
    } else {
        AddTextParameter(list, document::DOC_VALIDATED, "1");
        AddTextParameter(list, document::ERROR_CODE, "0");
    }
    setResponse(list, ERR_OK);
    m_bFoto = 0;
    m_iState = ST_READY;
}

}  // namespace idvista

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new idvista::MyDriver(server, id, name);
}

// With several devices, Tech names the last one built whose number is in the table.
void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "DocumentReader");
    AddTextParameter(info, "Tech", idvista::TechName());
    AddTextParameter(info, "Maker", "ICAR");
    AddTextParameter(info, "Operation", "Command");
}
