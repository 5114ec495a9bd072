// The fingerprint reader's state machine: requests taken in the ready state, captures
// repeated until a result or the attempts run out, answers, status and events.
#include "fingerprint_driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "velt/time_scale.h"

namespace fingerprint {

namespace {

// Idle pause of the ready state and the pause after a failed open.
constexpr int kIdlePauseMs = 50;
constexpr int kFailedOpenPauseMs = 500;
// The serial number is read again every this many idle passes.
constexpr int kPassesPerRefresh = 5;

}  // namespace

// A negative capacity counts as 0. m_ResultTemplate takes its size from m_EnrollTemplate, so
// m_EnrollTemplate must stay declared before it in the class: members are initialised in
// declaration order.
CFingerprintDriver::CFingerprintDriver(VeltServer* server, int id, const char* name,
                                       int templateCapacity)
    : CDriverSkeleton(server, id, name),
      m_lstTemplates(server),
      m_EnrollTemplate(static_cast<size_t>(templateCapacity > 0 ? templateCapacity : 0)),
      m_ResultTemplate(m_EnrollTemplate.size()) {}

// The worker is stopped first because the capture steps use the image and templates released here.
// The image buffer came from pHost->allocMem and therefore goes back through pHost->freeMem.
CFingerprintDriver::~CFingerprintDriver() {
    StopWorker();
    if (m_pImage && pHost) pHost->freeMem(m_pImage);
    m_pImage = nullptr;
    m_iImageBufferSize = 0;
    m_lstTemplates.Clear();
}

// An abandoned worker is not waited for again; the result is false at once. Otherwise the stop
// request has to come before the wait.
bool CFingerprintDriver::StopWorker() {
    if (Abandoned()) return false;
    RequestStop();
    return WaitWorker(iWorkerStopWaitMs.load());
}

// ---- slots ------------------------------------------------------------------------------

const char* CFingerprintDriver::getDeviceSN() {
    if (!SerialKnown()) return nullptr;
    // The caller's pointer outlives this lock, so it refers to a separate copy that SetSerial does
    // not touch. The next call rewrites that copy.
    std::lock_guard<std::mutex> g(csSerial);
    memcpy(szSerialCopy, m_szSerial, sizeof szSerialCopy);
    return szSerialCopy;
}

int CFingerprintDriver::getStatus(VECTOR_PARAMETERS& status) {
    if (SerialKnown()) AddTextParameter(status, "deviceSN", Serial().c_str());
    AddStateStatus(status, m_iState);
    AddTextParameter(status, "Image", m_bImageReady ? "1" : "0");
    AddTextParameter(status, "Template", m_bTemplateReady ? "1" : "0");
    AddStatusExtras(status);
    return status.Count();
}

// ---- the state machine --------------------------------------------------------------------

void CFingerprintDriver::process() {
    // 1. A cancelled request (Abort, Release, or a new request in its place) is given up
    // without an answer; a request that replaced it stays and is taken next.
    if (bCancelCommand) {
        // A device that is not open keeps its state, so that the step below still tries to open
        // it.
        if (m_iState != ST_NOT_INITIALIZED) m_iState = ST_READY;
        // Without this, a successful reopen would carry on with the request just given up.
        m_iResumeState = 0;
        ClearHeld();
        AbandonRequest();
        bCancelCommand = false;
    }
    // 2. Requests are taken only when the device is ready.
    if (m_iState == ST_READY) TakeRequest();
    // 3. The step of the current state.
    switch (m_iState) {
        case ST_NOT_INITIALIZED:
            StepNotInitialized();
            break;
        case ST_READY:
            StepReady();
            break;
        // TakeRequest may have set this state a moment ago, so a new request gets its first step
        // in the same pass.
        case ST_READING_FINGER:
        case ST_VERIFYING_FINGER:
            StepCapture(m_iState);
            break;
        default:
            Close();
            break;
    }
}

void CFingerprintDriver::TakeRequest() {
    VECTOR_PARAMETERS params;
    if (!waitRequest(params, true)) return;
    char action[64];
    CopyName(action, RequestName());
    // Dispatch receives only the action name and finds everything else in members, so the
    // parameters have to be parsed before it runs.
    if (!ParseParams(params)) {
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
        return;
    }
    bool answered = Dispatch(action);
    // An asynchronous request is acknowledged as soon as its capture is started; later steps test
    // m_bAsync and send no second answer.
    if (m_bAsync && !answered) setResponse(lstEmptyParameters, ERR_OK);
}

// Returns true when the request was answered here, false when it is left to StepCapture.
// TakeRequest relies on this to answer each request once.
bool CFingerprintDriver::Dispatch(const char* action) {
    if (strcmp(action, "ReadFinger") == 0) {
        StartCapture(ST_READING_FINGER);
        return false;
    }
    if (strcmp(action, "GetFinger") == 0) {
        m_iAttempt = 0;
        if (!m_bTemplateReady || (m_bImagen && !m_bImageReady)) {
            Close();
            setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
            return true;
        }
        // The reading step answers what is held in this same pass.
        m_bAsync = false;
        // StartCapture is not used here because it would clear the held results. With those in
        // place and m_bAsync false, StepCapture goes straight to AnswerRead without a new capture.
        m_iState = ST_READING_FINGER;
        return false;
    }
    const bool identify = strcmp(action, "IdentifyFinger") == 0;
    if (identify || strcmp(action, "VerifyFinger") == 0) {
        // Nothing to compare with: no capture is made.
        if (m_iTemplateSize == 0 && (!identify || IdentifyNeedsTemplate())) {
            // VerifyFinger always ends here without a template; IdentifyFinger does so only if
            // IdentifyNeedsTemplate() says it needs one.
            setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
            return true;
        }
        m_bIdentify = identify;
        StartCapture(ST_VERIFYING_FINGER);
        return false;
    }
    if (strcmp(action, "SendFinger") == 0) {
        SendFinger();
        return true;
    }
    if (strcmp(action, "ClearFinger") == 0) {
        m_lstTemplates.Clear();
        m_bTemplateReady = false;
        setResponse(lstEmptyParameters, ERR_OK);
        return true;
    }
    setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    return true;
}

// Held results must be cleared, or StepCapture would take the previous template for the result of
// this request and answer without capturing.
void CFingerprintDriver::StartCapture(int captureState) {
    m_iState = captureState;
    m_bFingerOn = false;
    ClearHeld();
    m_iAttempt = 0;
}

void CFingerprintDriver::SendFinger() {
    // Failure is the default and only ADDED changes it. FULL and NO_MEMORY are also logged, while
    // EMPTY just fails.
    int code = ERR_OPERATION_FAILURE;
    switch (m_lstTemplates.Add(m_iId, m_iFinger, m_EnrollTemplate.data(), m_iTemplateSize)) {
        case LSTTemplates::ADDED:
            code = ERR_OK;
            break;
        case LSTTemplates::FULL:
            LogF("%s: template store full (%d templates), template of Id %d not stored",
                 szDeviceName, LSTTemplates::kCapacity, m_iId);
            break;
        case LSTTemplates::NO_MEMORY:
            LogF("%s: no memory for a template of %d bytes, template of Id %d not stored",
                 szDeviceName, m_iTemplateSize, m_iId);
            break;
        case LSTTemplates::EMPTY:
            break;
    }
    setResponse(lstEmptyParameters, code);
}

void CFingerprintDriver::StepNotInitialized() {
    if (OpenDevice()) {
        // m_iAttempt is deliberately not reset on this path, so losing the device does not grant
        // new attempts.
        if (m_iResumeState != 0) {
            // The request that was running goes on with its remaining attempts.
            m_iState = m_iResumeState;
            m_iResumeState = 0;
            return;
        }
        m_iState = ST_READY;
        StepReady();
        return;
    }
    m_iState = ST_NOT_INITIALIZED;
    Pause(ScaledMs(kFailedOpenPauseMs));
    if (m_iResumeState != 0) {
        // A failed reopen uses one attempt of the waiting request.
        int n = m_iAttempt++;
        // With m_iReintentos 3 and one capture already made, failed reopens see n = 1, 2 and 3,
        // and the third one gives up.
        if (n >= m_iReintentos) GiveUp(m_iResumeState);
    }
}

void CFingerprintDriver::StepReady() {
    Pause(kIdlePauseMs);
    // Five passes of 50 ms each: the serial number is refreshed about every 250 ms of idling.
    if (++m_iReadyPasses >= kPassesPerRefresh) {
        m_iReadyPasses = 0;
        RefreshSerial();
    }
}

// Makes at most one attempt per call and then returns to process(), which can thus notice a
// cancelled request between attempts. A successful capture is answered on the following pass, when
// the flags are found set.
void CFingerprintDriver::StepCapture(int captureState) {
    // Complete once the template (a read) or the match (a compare) is held, with the image
    // when it was asked for.
    if (m_bTemplateReady && (!m_bImagen || m_bImageReady)) {
        m_iState = ST_READY;
        // An asynchronous request keeps its results for a later GetFinger.
        if (m_bAsync) return;
        if (captureState == ST_READING_FINGER)
            AnswerRead();
        else
            AnswerCompare();
        return;
    }
    // With m_iReintentos 3, n = 0, 1 and 2 capture and n = 3 gives up.
    int n = m_iAttempt++;
    if (n < m_iReintentos)
        Capture(captureState);
    else
        GiveUp(captureState);
}

void CFingerprintDriver::Capture(int captureState) {
    if (captureState == ST_READING_FINGER)
        ReadCapture();
    else
        CompareCapture();
    // The answer is built from this copy, with the size forced into 0 to TemplateCapacity(). A
    // compare is copied too, so a GetFinger after an asynchronous compare finds a template to
    // send.
    if (m_bTemplateReady) {
        int size = m_iTemplateSize;
        if (size < 0) size = 0;
        if (size > TemplateCapacity()) size = TemplateCapacity();
        if (size > 0) memcpy(m_ResultTemplate.data(), m_EnrollTemplate.data(), size);
        m_iResultSize = size;
    }
    // The capture lost the device: the state is remembered so that StepNotInitialized can reopen
    // it and continue the same request.
    if (m_iState == ST_NOT_INITIALIZED) m_iResumeState = captureState;
}

void CFingerprintDriver::GiveUp(int captureState) {
    // Noted before the state changes, because the decision to close further down depends on it.
    const bool open = m_iState != ST_NOT_INITIALIZED;
    if (open) m_iState = ST_READY;
    m_iResumeState = 0;
    RaiseEvent("OPSTOP");
    if (m_bAsync) return;
    // What the device held is let go before the answer is handed over: a client that reads
    // the status once it has the answer finds it gone.
    if (captureState == ST_VERIFYING_FINGER && m_bImagen && m_bImageReady) {
        // The image has to be added before ClearHeld, since the flags then no longer say that one
        // is held. This branch leaves an open device open.
        VECTOR_PARAMETERS answer;
        AddImage(answer);
        ClearHeld();
        setResponse(answer, ERR_IDENTIFICATION_FAILURE);
    } else {
        ClearHeld();
        // Closing makes the next pass open the device afresh; one that is already down is not
        // closed again.
        if (open) Close();
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
    }
}

void CFingerprintDriver::Close() {
    CloseDevice();
    m_iState = ST_NOT_INITIALIZED;
}

// Drops only the flags. The image buffer stays allocated for the next capture, and the template
// bytes and sizes remain but no longer count as held.
void CFingerprintDriver::ClearHeld() {
    m_bImageReady = false;
    m_bTemplateReady = false;
}

// ---- answers ------------------------------------------------------------------------------

void CFingerprintDriver::AnswerRead() {
    VECTOR_PARAMETERS answer;
    // When AnswerTemplate refuses the held template, the read fails as a whole and neither image
    // nor serial number is sent.
    if (!AnswerTemplate(m_ResultTemplate.data(), m_iResultSize, answer)) {
        ClearHeld();
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
        return;
    }
    if (m_bImagen && m_bImageReady) AddImage(answer);
    AddSerial(answer);
    ClearHeld();
    setResponse(answer, ERR_OK);
}

void CFingerprintDriver::AnswerCompare() {
    VECTOR_PARAMETERS answer;
    if (m_bImagen && m_bImageReady) AddImage(answer);
    // Only an identification has to say who matched; for a verification ERR_OK alone reports the
    // match.
    if (m_bIdentify) {
        AddTextParameter(answer, "Id", std::to_string(m_iId).c_str());
        AddTextParameter(answer, "Finger", std::to_string(m_iFinger).c_str());
    }
    AddSerial(answer);
    ClearHeld();
    setResponse(answer, ERR_OK);
}

bool CFingerprintDriver::AnswerTemplate(const unsigned char* held, int size,
                                        VECTOR_PARAMETERS& answer) {
    AddBinaryParameter(answer, "Template", held, size);
    return true;
}

// Sends one byte per pixel. If the size does not fit the buffer, the image goes out empty but
// Width and Height are still sent: 256 x 360 needs 92160 bytes, so a buffer of 90000 gives length
// 0.
void CFingerprintDriver::AddImage(VECTOR_PARAMETERS& answer) {
    long pixels = static_cast<long>(m_iWidth) * m_iHeight;
    if (!m_pImage || pixels <= 0 || pixels > m_iImageBufferSize) pixels = 0;
    AddTextParameter(answer, "Width", std::to_string(m_iWidth).c_str());
    AddTextParameter(answer, "Height", std::to_string(m_iHeight).c_str());
    AddBinaryParameter(answer, "Image", m_pImage, static_cast<int>(pixels));
}

void CFingerprintDriver::AddSerial(VECTOR_PARAMETERS& answer) {
    RefreshSerial();
    if (SerialKnown()) AddTextParameter(answer, "deviceSN", Serial().c_str());
}

// ---- helpers ------------------------------------------------------------------------------

void CFingerprintDriver::SetSerial(const char* text) {
    std::lock_guard<std::mutex> g(csSerial);
    // One byte is kept for the NUL, so a longer serial number is cut; nullptr or "" stores an
    // empty one.
    size_t n = text ? strnlen(text, sizeof m_szSerial - 1) : 0;
    if (n > 0) memcpy(m_szSerial, text, n);
    m_szSerial[n] = '\0';
}

std::string CFingerprintDriver::Serial() const {
    // The returned string is built while the lock is still held, so a concurrent SetSerial cannot
    // mix two serial numbers.
    std::lock_guard<std::mutex> g(csSerial);
    return m_szSerial;
}

void CFingerprintDriver::RaiseEvent(const char* name, const char* value) {
    if (pHost) pHost->sendEvent(iDeviceId, name, value, nullptr);
}

void CFingerprintDriver::LogF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Text longer than szLog is cut, still ending in NUL.
    vsnprintf(szLog, sizeof szLog, format, args);
    va_end(args);
    if (pHost) pHost->writeLog(szLog);
}

// Returns false without touching the buffer when a side is not positive or the size is over the
// limit. The buffer only grows: with 120000 bytes held, an image of 256 x 300 (76800) reuses it.
bool CFingerprintDriver::ReserveImage(long width, long height) {
    if (width <= 0 || height <= 0 || width > kMaxImagePixels || height > kMaxImagePixels ||
        width * height > kMaxImagePixels)
        return false;
    const long pixels = width * height;
    if (pixels > m_iImageBufferSize || !m_pImage) {
        // The old buffer is released before the new one is requested, so earlier pixels are lost.
        // If the allocation fails, the size becomes 0 and AddImage sends an empty image.
        if (m_pImage && pHost) pHost->freeMem(m_pImage);
        m_pImage = pHost ? static_cast<unsigned char*>(pHost->allocMem(static_cast<int>(pixels)))
                         : nullptr;
        m_iImageBufferSize = m_pImage ? static_cast<int>(pixels) : 0;
        if (!m_pImage) return false;
    }
    m_iWidth = static_cast<int>(width);
    m_iHeight = static_cast<int>(height);
    return true;
}

// Answers a synchronous request before its work is finished, then marks it asynchronous so that
// later steps keep the results instead of answering twice. Returns false when the request was
// already asynchronous.
bool CFingerprintDriver::AnswerEarly(VECTOR_PARAMETERS& params) {
    if (m_bAsync) return false;
    setResponse(params, ERR_OK);
    m_bAsync = true;
    return true;
}

}  // namespace fingerprint
