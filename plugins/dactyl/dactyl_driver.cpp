// Dactyl's device slots: the sensor's enumeration, opening and closing, the settings, the
// request options, the status, the presence events and the exports' device texts.
#include "dactyl_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "library_state.h"

namespace dactyl {

// The three accessors use function-local statics, so each object is built on first use,
// thread-safely, whatever the order of static initialisation.
std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

std::vector<SensorRecord>& SensorTable() {
    static std::vector<SensorRecord> table;
    return table;
}

// Atomic because the presence callback reads it on the sensor library's thread without taking the
// library lock.
std::atomic<MyDriver*>& CapturingDriver() {
    static std::atomic<MyDriver*> driver{nullptr};
    return driver;
}

namespace {

// The session key when the setting "Clave" is missing.
const char kDefaultClave[] = "0";
const char kDefaultPuerto[] = "5005";

}  // namespace

// When the library cannot be loaded, lumi stays null and the object still exists. No sensor is
// then ever selected or opened, so openDevice and closeDevice return before they would use the
// pointer.
MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : fingerprint::CFingerprintDriver(server, id, name, kTemplateSize) {
    std::string missing;
    lumi = LumiLibrary::Acquire(missing);
    if (!lumi) {
        LogF("Dactyl::%s: sensor library not loaded: %s", name ? name : "", missing.c_str());
        SetInitError(ERR_CRITICAL_LIBRARY);
    }
}

MyDriver::~MyDriver() {
    // The worker uses the sensor library until it ends.
    if (!StopWorker() || m_hSensor == -1) return;
    // fin closes the sensor only for the last device of the library: the others close
    // theirs here.
    std::lock_guard<std::mutex> lock(LibraryLock());
    closeDevice();
}

// Without the sensor library the worker only pauses, and the base class's processing is not
// reached.
void MyDriver::process() {
    if (!lumi) {
        Pause(1000);
        return;
    }
    CFingerprintDriver::process();
}

void MyDriver::readConfig() {
    CFingerprintDriver::readConfig();
    struct Text {
        const char* key;
        char* out;
        const char* absent;
    } texts[] = {{"Servidor", m_szServidor, ""},
                 {"Puerto", m_szPuerto, kDefaultPuerto},
                 {"Clave", m_szClave, kDefaultClave}};
    // The size is set afresh for each key because getString receives its address. The forced NUL
    // bounds a value that fills the buffer, and a setting that is not found gets its default, so
    // no text keeps a value from an earlier read.
    for (const Text& t : texts) {
        char value[256] = {};
        int size = sizeof value;
        const bool found = pHost && pHost->getString(szDeviceName, t.key, value, &size);
        value[sizeof value - 1] = '\0';
        snprintf(t.out, 256, "%s", found ? value : t.absent);
    }
}

void MyDriver::ResetRequestOptions() {
    // A GetFinger answers the template held, with its length. Any other request starts from
    // an empty template: its own "Template", or what its capture reads.
    if (strcmp(RequestName(), "GetFinger") == 0) return;
    // With the size at 0, a compare that receives no template of its own pads the whole buffer
    // with zeros.
    std::fill(m_EnrollTemplate.begin(), m_EnrollTemplate.end(), 0);
    m_iTemplateSize = 0;
}

void MyDriver::AddStatusExtras(VECTOR_PARAMETERS& status) {
    AddTextParameter(status, "Finger", m_bFingerOn ? "1" : "0");
}

// ---- the sensor ---------------------------------------------------------------------------

void MyDriver::inicio(int index) {
    // Index 0 enumerates and opens afresh even when the device is ready; any other index does so
    // only while this device is still closed.
    if (!lumi || (index != 0 && m_iState != ST_NOT_INITIALIZED)) return;
    std::lock_guard<std::mutex> lock(LibraryLock());
    if (!enumDevices()) {
        lumi->Exit();
        return;
    }
    // Never a second LumiInit on a handle that is open.
    if (m_hSensor != -1) closeDevice();
    if (!openDevice()) return;
    // Attempt later reads the callback kind out of the capabilities block, so a sensor that cannot
    // supply it does not stay open.
    if (lumi->GetVersionInfo(m_hSensor, m_VersionInfo.data()) != 0 ||
        lumi->GetDeviceCaps(m_hSensor, m_DeviceCaps.data()) != 0)
        closeDevice();
}

void MyDriver::fin(int remaining) {
    if (!lumi || remaining != 0 || m_iState == ST_NOT_INITIALIZED) return;
    std::lock_guard<std::mutex> lock(LibraryLock());
    closeDevice();
}

bool MyDriver::OpenDevice() {
    // inicio takes and releases the library lock itself. The mutex is not recursive, so it must
    // not be held across this call.
    inicio(0);
    if (m_iState == ST_READY && m_hSensor != -1) return true;
    // Opened again only when inicio left the device closed.
    std::lock_guard<std::mutex> lock(LibraryLock());
    // If the enumeration found nothing, no sensor is selected and this returns false at once;
    // otherwise it tries the record just found once more.
    return openDevice();
}

// Refills the shared table and selects its first entry. A sensor whose record cannot be read is
// skipped, so table positions can differ from the library's indexes: if sensor 0 fails and sensor
// 1 answers, sensor 1 becomes table[0].
bool MyDriver::enumDevices() {
    std::vector<SensorRecord>& table = SensorTable();
    table.clear();
    unsigned int count = 0;
    if (lumi->QueryNumberDevices(&count, 0) == 0) {
        for (unsigned int i = 0; i < count && table.size() < kMaxSensors; ++i) {
            SensorRecord record{};
            if (lumi->QueryDevice(i, record.data()) == 0) table.push_back(record);
        }
    }
    m_iSensorIndex = 0;
    if (table.empty()) {
        m_bSensorSelected = false;
        return false;
    }
    m_SensorRecord = table[0];
    m_bSensorSelected = true;
    RefreshSerial();
    return true;
}

bool MyDriver::openDevice() {
    if (!m_bSensorSelected) return false;
    if (m_hSensor != -1) {
        m_iState = ST_READY;
        return true;
    }
    uint32_t sensorId = 0;
    // Copied byte by byte because the record is a plain byte array with no alignment promised for
    // a 32-bit value.
    memcpy(&sensorId, m_SensorRecord.data(), sizeof sensorId);
    int handle = -1;
    if (lumi->Init(sensorId, &handle) != 0) {
        // No handle is stored yet, so this only resets the state; neither Close nor Exit is
        // called.
        closeDevice();
        return false;
    }
    // Stored before the option is set, so that closeDevice can close the handle if the presence
    // callback is refused.
    m_hSensor = handle;
    if (lumi->SetOption(m_hSensor, LUMI_OPTION_PRESENCE,
                        reinterpret_cast<void*>(&MyDriver::PresenceCallback), 4) != 0) {
        closeDevice();
        return false;
    }
    m_iState = ST_READY;
    return true;
}

// May be called on a device that is already closed: Close and Exit run only while a handle is
// held, and the handle is then forgotten.
void MyDriver::closeDevice() {
    m_iState = ST_NOT_INITIALIZED;
    if (m_hSensor != -1) {
        lumi->Close(m_hSensor);
        lumi->Exit();
    }
    m_hSensor = -1;
}

void MyDriver::RefreshSerial() {
    if (!m_bSensorSelected) return;
    const char* text =
        reinterpret_cast<const char*>(m_SensorRecord.data()) + LUMI_RECORD_SERIAL_OFFSET;
    // The serial field runs to the end of the record, up to 260 bytes, and may lack a NUL. The
    // length is bounded for that reason, and snprintf cuts the copy to 255 characters.
    const size_t length = strnlen(text, LUMI_RECORD_SIZE - LUMI_RECORD_SERIAL_OFFSET);
    char serial[256];
    snprintf(serial, sizeof serial, "%.*s", static_cast<int>(length), text);
    SetSerial(serial);
}

// ---- presence -----------------------------------------------------------------------------

int MyDriver::PresenceCallback(int status) {
    // The callback's signature has no context argument, so the driver is found through the shared
    // slot, which Attempt fills only around its Capture call.
    MyDriver* driver = CapturingDriver().load();
    if (!driver) return -2;
    driver->OnPresence(status);
    return 0;
}

// The exchange on m_bFingerOn raises FINGERON and FINGEROFF only when the state changes, while the
// position event is raised every time. Statuses 5, 5, 4 from an absent finger give FINGERON,
// CORETOTOP, CORETOTOP, FINGEROFF. Status 3 raises MATCHTIMEOUT before a possible FINGEROFF, and
// statuses outside 3 to 9 raise nothing.
void MyDriver::OnPresence(int status) {
    static const char* const kCore[] = {"CORETOTOP", "CORETOBOTTON", "CORETOLEFT", "CORETORIGHT",
                                        "CORETOCENTER"};
    if (status == 3) RaiseEvent("MATCHTIMEOUT");
    if (status == 3 || status == 4) {
        if (m_bFingerOn.exchange(false)) RaiseEvent("FINGEROFF");
        return;
    }
    if (status >= 5 && status <= 9) {
        if (!m_bFingerOn.exchange(true)) RaiseEvent("FINGERON");
        RaiseEvent(kCore[status - 5]);
    }
}

}  // namespace dactyl

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new dactyl::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "Papilla");
    AddTextParameter(info, "Tech", "FINGER");
    AddTextParameter(info, "Maker", "BRULO");
}
