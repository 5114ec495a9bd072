// Papilla's request parameters and the template rotation through the matcher.
#include <cstring>

#include "papilla_driver.h"
#include "velt/time_scale.h"

namespace papilla {

namespace {

// Attempts to start the matcher again before a rotation gives up, and the pause before each.
constexpr int kRotateStarts = 10;
// Without a matcher, a rotation waits up to 10 x 500 ms = 5 seconds in these pauses, before
// ScaledMs adjusts them.
constexpr int kRotateStartPauseMs = 500;

}  // namespace

void MyDriver::ResetRequestOptions() {
    m_bRotateTemplate = false;
    m_bPutImageWhenAvailable = false;
}

// Parameters take effect in the order they are parsed: RotateTemplate changes only a Template that
// comes after it, since the flag is read when the template is taken. Names not handled here go to
// the base class.
bool MyDriver::ParseParam(const PARAMETER& param) {
    if (strcmp(param.name, "RotateTemplate") == 0) {
        m_bRotateTemplate = ValueInt(param) != 0;
        LogF("[PP+]: ParseParams. RotateTemplate = %d", m_bRotateTemplate ? 1 : 0);
        return true;
    }
    if (strcmp(param.name, "PutImageWhenAvailable") == 0) {
        m_bPutImageWhenAvailable = ValueInt(param) != 0;
        return true;
    }
    if (strcmp(param.name, "Template") != 0) return CFingerprintDriver::ParseParam(param);

    const unsigned char* data = nullptr;
    int length = 0;
    TemplateBytes(param, data, length);
    // Too long: refused before anything changes (SetRequestTemplate says so in the log).
    if (length > TemplateCapacity()) return SetRequestTemplate(data, length);
    if (m_bRotateTemplate) {
        unsigned char rotated[UF_TEMPLATE_SIZE];
        // A template that cannot be rotated is not taken at all.
        if (!doRotateTemplate(rotated, "ParseParams", data, length)) return false;
        // Rotation happens in place and keeps the length: of a 300-byte template the 384-byte
        // buffer holds 300 bytes and 84 zeros, and 300 is passed on.
        SetRequestTemplate(rotated, length);
    } else {
        SetRequestTemplate(data, length);
    }
    LogF("[PP+]: ParseParams(). Copying param template to  m_EnrollTemplate. size = %d",
         m_iTemplateSize);
    return true;
}

// Rotates a local copy, so the held template stays as it was captured. When the rotation fails,
// nothing is added to the answer.
bool MyDriver::AnswerTemplate(const unsigned char* held, int size, VECTOR_PARAMETERS& answer) {
    if (!m_bRotateTemplate) return CFingerprintDriver::AnswerTemplate(held, size, answer);
    unsigned char rotated[UF_TEMPLATE_SIZE];
    if (!doRotateTemplate(rotated, "ST_READING_FINGER", held, size)) return false;
    AddBinaryParameter(answer, "Template", rotated, size);
    return true;
}

bool MyDriver::doRotateTemplate(unsigned char* output, const char* caller,
                                const unsigned char* source, int size) {
    if (size < 0) size = 0;
    if (size > UF_TEMPLATE_SIZE) size = UF_TEMPLATE_SIZE;
    LogF("[PP+]: from %s: doRotateTemplate(): EnrollTemplateSize = %d  m_hMatcher = %lld", caller,
         size, MatcherNumber());
    // inicio(0) runs whatever the state is, and it clears m_hMatcher before creating a new one, so
    // it may be called only while the handle is null, as the loop condition ensures. A stop
    // request ends the attempts early.
    for (int attempt = 0; !m_hMatcher && attempt < kRotateStarts && !bStop; ++attempt) {
        // The scanner library is stopped first because inicio() starts it again with UFS_Init().
        // The status is only logged.
        int uninit = uf->UFS_Ord3();
        LogF(
            "[PP+]: from %s: doRotateTemplate(): Detected NULL m_hMatcher. Attempt %d of "
            "inicio()  uninit() returned = %d",
            caller, attempt, uninit);
        Pause(ScaledMs(kRotateStartPauseMs));
        inicio(0);
    }
    // The copy comes before the matcher check, so output is filled even when there is no matcher.
    // The source must not overlap output, as the memset would wipe it before it is copied.
    memset(output, 0, UF_TEMPLATE_SIZE);
    if (size > 0) memcpy(output, source, static_cast<size_t>(size));
    if (!m_hMatcher) {
        LogF(
            "[PP+]: FATAL ERROR: cannot rotate template, after n Attempst of calling inicio(). "
            "Operation aborted.");
        return false;
    }
    int result = uf->UFM_Ord11(m_hMatcher, output, size);
    if (result == 0) {
        LogF("[PP+]: from %s : process::RotateTemplate OK! m_hMatcher = %lld", caller,
             MatcherNumber());
        return true;
    }
    LogF("[PP+]: from %s : Error in process::RotateTemplate!. ufm_res = %d m_hMatcher = %lld",
         caller, result, MatcherNumber());
    return false;
}

}  // namespace papilla
