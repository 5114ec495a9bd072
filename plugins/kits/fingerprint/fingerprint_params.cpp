// The fingerprint reader's settings and request parameters.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fingerprint_driver.h"

namespace fingerprint {

namespace {

// Saturates instead of wrapping: where long is 64 bits wide, 3000000000 becomes INT_MAX, not a
// negative number.
int Clamp(long value) {
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

void CFingerprintDriver::readConfig() {
    int reintentos = kDefaultReintentos;
    int coreDetect = 0;
    int value = 0;
    // The result of getInt decides whether value is taken, so a missing setting leaves the default
    // in place.
    if (pHost && pHost->getInt(szDeviceName, "Reintentos", &value)) reintentos = value;
    if (pHost && pHost->getInt(szDeviceName, "CoreDetect", &value)) coreDetect = value;
    m_iCoreDetectTries = 0;
    // The tries are taken before the doubling below. With "Reintentos" 3, "CoreDetect" 1 gives 3
    // tries and 3 attempts, 2 gives 3 tries and 6 attempts, and other values give 0 tries and 3
    // attempts.
    if (coreDetect == 1 || coreDetect == 2) m_iCoreDetectTries = reintentos;
    if (coreDetect == 2) reintentos = Clamp(2L * reintentos);
    m_iReintentos = reintentos;
}

// Options are reset first so that one left out does not carry over from the previous request. The
// held template is not reset here, and parameters read before a refusal keep their effect.
bool CFingerprintDriver::ParseParams(VECTOR_PARAMETERS& params) {
    m_bAsync = false;
    m_bImagen = false;
    m_iId = 0;
    m_iFinger = 0;
    ResetRequestOptions();
    // In list order: the Invoke's attributes, then its Param children.
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (p && !ParseParam(*p)) return false;
    }
    return true;
}

// A name not known here is accepted and ignored; of the names handled, only "Template" can refuse.
// When a name is repeated, the later value wins.
bool CFingerprintDriver::ParseParam(const PARAMETER& param) {
    const char* name = param.name;
    if (strcmp(name, "Sincro") == 0) {
        m_bAsync = ValueInt(param) == 0;
    } else if (strcmp(name, "Imagen") == 0) {
        m_bImagen = ValueInt(param) != 0;
    } else if (strcmp(name, "Id") == 0) {
        m_iId = ValueInt(param);
    } else if (strcmp(name, "Finger") == 0) {
        m_iFinger = ValueInt(param);
    } else if (strcmp(name, "Template") == 0) {
        const unsigned char* data = nullptr;
        int length = 0;
        TemplateBytes(param, data, length);
        return SetRequestTemplate(data, length);
    }
    return true;
}

bool CFingerprintDriver::SetRequestTemplate(const unsigned char* data, int length) {
    if (length < 0) length = 0;
    if (length > TemplateCapacity()) {
        LogF("%s: a template of %d bytes does not fit (at most %d bytes)", szDeviceName, length,
             TemplateCapacity());
        return false;
    }
    if (length > 0) memcpy(m_EnrollTemplate.data(), data, static_cast<size_t>(length));
    // The vector's size is the capacity, so it is never shrunk to the template; m_iTemplateSize
    // alone tells how many bytes count, and 0 means none.
    m_iTemplateSize = length;
    return true;
}

void CFingerprintDriver::TemplateBytes(const PARAMETER& param, const unsigned char*& data,
                                       int& length) {
    data = reinterpret_cast<const unsigned char*>(param.data);
    length = param.data && param.length > 0 ? param.length : 0;
    if (!param.IsBinary() && length > 0)
        length = static_cast<int>(strnlen(param.data, static_cast<size_t>(length)));
}

// The copy gives strtol the terminating NUL that the parameter's bytes may lack. "12ab" gives 12
// and an empty value 0.
int CFingerprintDriver::ValueInt(const PARAMETER& param) {
    std::string text;
    if (param.data && param.length > 0)
        text.assign(param.data, strnlen(param.data, static_cast<size_t>(param.length)));
    return Clamp(strtol(text.c_str(), nullptr, 10));
}

}  // namespace fingerprint
