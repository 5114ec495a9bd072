// Papilla's device slots: opening and closing the scanner and the matcher, the serial
// number, and the exports' device texts.
#include "papilla_driver.h"

#include <string>

namespace papilla {

namespace {

// The serial number keeps letters and digits up to the first other character.
bool SerialCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name,
                   std::shared_ptr<UfLibrary> libraries)
    : fingerprint::CFingerprintDriver(server, id, name, UF_TEMPLATE_SIZE),
      uf(std::move(libraries)) {}

MyDriver::~MyDriver() {
    // The worker uses the libraries until it ends; they go with the last driver.
    StopWorker();
}

long long MyDriver::MatcherNumber() const {
    return static_cast<long long>(reinterpret_cast<intptr_t>(m_hMatcher));
}

bool MyDriver::GetCurrentScannerHandle(HUFScanner& scanner) {
    int count = 0;
    if (uf->UFS_Ord6(&count) != 0) return false;
    scanner = nullptr;
    return uf->UFS_Ord7(0, &scanner) == 0;
}

bool MyDriver::ReadSerial(HUFScanner scanner) {
    char text[256 + 1] = {};
    if (uf->UFS_Ord10(scanner, text) != 0) return false;
    size_t n = 0;
    while (n < 255 && SerialCharacter(text[n])) ++n;
    text[n] = '\0';
    SetSerial(text);
    return true;
}

int MyDriver::CreateMatcher() {
    HUFMatcher matcher = nullptr;
    int result = uf->UFM_Create(&matcher);
    if (result != 0) return result;
    m_hMatcher = matcher;
    uf->UFM_Ord15(m_hMatcher, UF_TEMPLATE_TYPE);
    return 0;
}

void MyDriver::inicio(int index) {
    if (index != 0 && m_iState != ST_NOT_INITIALIZED) return;
    LogF("[PP+]inicio() : m_hMatcher = NULL. invoking UFS_Init()");
    m_hMatcher = nullptr;
    int result = uf->UFS_Init();
    if (result != 0) {
        LogF("[PP+]inicio() : ERROR invoking UFS_Init(). ufs_res = %d", result);
        m_iState = ST_NOT_INITIALIZED;
        return;
    }
    LogF("[PP+]inicio() : invoking GetCurrentScannerHandle()");
    HUFScanner scanner = nullptr;
    if (!GetCurrentScannerHandle(scanner)) {
        LogF("[PP+]inicio() : ERROR invoking GetCurrentScannerHandle(). m_hMatcher = %lld",
             MatcherNumber());
        uf->UFS_Ord3();
        m_iState = ST_NOT_INITIALIZED;
        return;
    }
    LogF("[PP+]inicio() : invoking ReadSerial()");
    if (!ReadSerial(scanner)) {
        uf->UFS_Ord3();
        m_iState = ST_NOT_INITIALIZED;
        return;
    }
    LogF("[PP+]inicio() : invoking UFM_Create()");
    result = CreateMatcher();
    if (result != 0) {
        LogF("[PP+]inicio() : ERROR invoking UFM_Create(). ufm_ret=%d", result);
        uf->UFS_Ord3();
        m_iState = ST_NOT_INITIALIZED;
        return;
    }
    LogF("[PP+]inicio() : OK. Created m_hMatcher = %lld", MatcherNumber());
    m_iState = ST_READY;
}

void MyDriver::fin(int remaining) {
    if (remaining != 0 || m_iState == ST_NOT_INITIALIZED) return;
    HUFScanner scanner = nullptr;
    if (GetCurrentScannerHandle(scanner)) uf->UFS_Ord28(scanner);
    if (m_hMatcher) {
        uf->UFM_Ord2(m_hMatcher);
        m_hMatcher = nullptr;
    }
    uf->UFS_Ord3();
    m_iState = ST_NOT_INITIALIZED;
}

bool MyDriver::OpenDevice() {
    if (uf->UFS_Init() != 0) return false;
    HUFScanner scanner = nullptr;
    // A matcher is made here too when the last start left none.
    if (GetCurrentScannerHandle(scanner) && ReadSerial(scanner) &&
        (m_hMatcher || CreateMatcher() == 0)) {
        m_iState = ST_READY;
        return true;
    }
    uf->UFS_Ord3();
    return false;
}

void MyDriver::CloseDevice() {
    uf->UFS_Ord3();
}

void MyDriver::RefreshSerial() {
    HUFScanner scanner = nullptr;
    if (GetCurrentScannerHandle(scanner) && ReadSerial(scanner)) {
        m_iState = ST_READY;
        return;
    }
    // The scanner is gone or does not answer: close and open scanner and matcher again.
    SetSerial("");
    fin(0);
    inicio(0);
}

}  // namespace papilla

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    std::string missing;
    std::shared_ptr<papilla::UfLibrary> libraries = papilla::UfLibrary::Acquire(missing);
    if (!libraries) {
        // Not a device without its libraries: init fails and the server passes it over.
        std::string line = std::string("Papilla::") + (name ? name : "") +
                           ": scanner or matcher library not loaded: " + missing;
        if (server) server->writeLog(line.c_str());
        throw static_cast<int>(ERR_CRITICAL_LIBRARY);
    }
    return new papilla::MyDriver(server, id, name, std::move(libraries));
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "Papilla");
    AddTextParameter(info, "Tech", "FINGER");
    AddTextParameter(info, "Maker", "SUPREMA");
}
