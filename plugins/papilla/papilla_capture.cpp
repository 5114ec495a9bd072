// Papilla's two captures: a read (Enroll) and a compare (VerifyEnroll).
#include <cstring>
#include <string>

#include "papilla_driver.h"

namespace papilla {

const char* eventForResult(int code) {
    switch (code) {
        case -1412:
            return "NOTMATCHOK";
        case -401:
            return "MATCHTIMEOUT";
        case -351:
            return "CORETOCENTER";
        case -352:
            return "CORETOLEFT";
        case -353:
            return "CORETOLEFTTOP";
        case -354:
            return "CORETOTOP";
        case -355:
            return "CORETORIGHTTOP";
        case -356:
            return "CORETORIGHT";
        case -357:
            return "CORETORIGHTBOTTOM";
        case -358:
            return "CORETOBOTTOM";
        case -359:
            return "CORETOLEFTBOTTOM";
        case -301:
            return "NOTGOODIMAGE";
        default:
            return "CORETO";
    }
}

bool MyDriver::CaptureStart(bool compare, unsigned char* templ, int& size) {
    // 1. The scanner; without one the attempt ends silently.
    HUFScanner scanner = nullptr;
    if (!GetCurrentScannerHandle(scanner)) return false;
    // 2. The capture's settings.
    uf->UFS_Ord28(scanner);
    int templateSize = UF_TEMPLATE_SIZE;
    uf->UFS_Ord13(scanner, UF_PARAM_TEMPLATE_SIZE, &templateSize);
    uf->UFS_Ord38(scanner, UF_TEMPLATE_TYPE);
    // 3. Is a finger on the scanner.
    int on = 0;
    if (uf->UFS_Ord15(scanner, &on) != 0) {
        LogF(compare ? "Error VerifyEnroll:IsFingerOn" : "Error Enroll:IsFingerOn");
        return false;
    }
    if ((on != 0) != m_bFingerOn) {
        m_bFingerOn = on != 0;
        RaiseEvent(m_bFingerOn ? "FINGERON" : "FINGEROFF");
    }
    // 4. Core detection for the first attempts (m_iAttempt counts this one).
    int coreDetection = m_iAttempt < m_iCoreDetectTries ? 1 : 0;
    uf->UFS_Ord13(scanner, UF_PARAM_CORE_DETECTION, &coreDetection);
    // 5. The scan.
    if (uf->UFS_Ord16(scanner) != 0) {
        RaiseEvent("NOTGOODIMAGE");
        return false;
    }
    // 6.
    if (!m_bFingerOn) {
        m_bFingerOn = true;
        RaiseEvent("FINGERON");
    }
    // 7. The template; a size the buffer cannot hold is a failed extraction.
    memset(templ, 0, UF_TEMPLATE_SIZE);
    size = 0;
    int quality = 0;
    int result = uf->UFS_Ord49(scanner, UF_TEMPLATE_SIZE, templ, &size, &quality);
    if (result != 0) {
        RaiseEvent(eventForResult(result));
        return false;
    }
    if (size <= 0 || size > UF_TEMPLATE_SIZE) {
        RaiseEvent("NOTGOODIMAGE");
        return false;
    }
    m_iQuality = quality;
    // 8. The image, when it is to be kept: its size must make sense before it is copied.
    if (m_bImagen || m_bAsync) {
        int width = 0, height = 0, resolution = 0;
        if (uf->UFS_Ord24(scanner, &width, &height, &resolution) != 0 ||
            !ReserveImage(width, height)) {
            m_bImageReady = false;
            LogF(compare ? "Error on VerifyEnroll::GetCaptureImageBufferInfo"
                         : "Error on Enroll::GetCaptureImageBufferInfo");
            if (compare) return false;
        } else {
            m_bImageReady = uf->UFS_Ord25(scanner, m_pImage) == 0;
        }
    }
    return true;
}

void MyDriver::Enroll() {
    unsigned char templ[UF_TEMPLATE_SIZE];
    int size = 0;
    if (!CaptureStart(false, templ, size)) return;
    // The template held changes only when a new one was extracted.
    memcpy(m_EnrollTemplate.data(), templ, static_cast<size_t>(size));
    m_iTemplateSize = size;
    m_bTemplateReady = true;
    RaiseEvent("ENROLL");
}

void MyDriver::VerifyEnroll() {
    unsigned char probe[UF_TEMPLATE_SIZE];
    int probeSize = 0;
    if (!CaptureStart(true, probe, probeSize)) return;
    // The image goes out before the matching when the request asked for it so; the request
    // then runs on as an asynchronous one.
    if (m_bImageReady && m_bPutImageWhenAvailable) {
        VECTOR_PARAMETERS early;
        AddImage(early);
        AnswerEarly(early);
    }
    int matched = -1;
    const int candidates = m_bIdentify ? m_lstTemplates.Count() : 1;
    const int result = m_hMatcher ? uf->UFM_IdentifyInit(m_hMatcher, probe, probeSize) : -1;
    if (result != 0) {
        LogF("UFM_IdentifyInit error: %i", result);
    } else {
        for (int i = 0; i < candidates && matched < 0; ++i) {
            const unsigned char* candidate =
                m_bIdentify ? m_lstTemplates.GetTemplateAt(i) : m_EnrollTemplate.data();
            const int size = m_bIdentify ? m_lstTemplates.GetSizeAt(i) : m_iTemplateSize;
            int ok = 0;
            const int status = uf->UFM_IdentifyNext(m_hMatcher, candidate, size, &ok);
            LogF("TS: %i, UFM_IdentifyNext: %i, Ok: %i EnrQ: %i", size, status, ok, m_iQuality);
            if (status == 0 && ok != 0) matched = i;
        }
    }
    if (matched < 0) {
        m_bTemplateReady = false;
        RaiseEvent("NOTMATCHOK");
        return;
    }
    if (m_bIdentify) {
        m_iId = m_lstTemplates.GetIdAt(matched);
        m_iFinger = m_lstTemplates.GetFingerAt(matched);
        RaiseEvent("MATCHOK", std::to_string(m_iId).c_str());
    } else {
        RaiseEvent("MATCHOK");
    }
    uf->UFM_Ord8(m_hMatcher);
    m_bTemplateReady = true;
}

}  // namespace papilla
