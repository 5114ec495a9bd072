// The host operations plug-ins call: settings, COM-port look-up, memory, events, log.
#include "host/host_callbacks.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "host/com_finder.h"
#include "host/cregistry.h"
#include "host/driver_lookup.h"
#include "host/loader.h"
#include "log/log_file.h"
#include "protocol/replies.h"
#include "velt/memory.h"

namespace {
// The object constructed last; null before the first one and after that last one is destroyed.
std::atomic<HostCallbacks*> instance{nullptr};
}  // namespace

HostCallbacks::HostCallbacks() {
    instance.store(this);
}

HostCallbacks::~HostCallbacks() {
    HostCallbacks* self = this;
    // Clears the pointer only while it still names this object, so destroying an older one leaves
    // a newer registration in place.
    instance.compare_exchange_strong(self, nullptr);
}

HostCallbacks* HostCallbacks::Instance() {
    return instance.load();
}

std::string HostCallbacks::SectionPath(const char* section) {
    std::string path = kProductKey;
    // A null section means the product key itself.
    if (section) {
        path += '\\';
        path += section;
    }
    return path;
}

bool HostCallbacks::getInt(const char* section, const char* key, int* value) {
    if (!value) return false;
    // Here key is the text to look for in device names, not a value name. A failed look-up returns
    // false but still writes -1 to value, and port 0 counts as failure too.
    if (section && strcmp(section, DEVICEFINDER_SECTION) == 0) {
        *value = FindComPort(key ? key : "");
        return *value > 0;
    }
    // CRegistry creates an absent key on opening, so even a read from an unknown section adds that
    // key.
    return CRegistry(SectionPath(section).c_str()).ReadInt(key, value);
}

bool HostCallbacks::getString(const char* section, const char* key, char* buffer, int* size) {
    if (!buffer || !size || *size < 1) return false;
    char text[CRegistry::kMaxText] = {};
    if (!CRegistry(SectionPath(section).c_str()).ReadString(key, text)) return false;
    int length = static_cast<int>(strnlen(text, sizeof text - 1));
    // On entry size is the buffer's room including the NUL, on return the text length without it.
    // With size 5, an 8-character text is cut to 4 characters plus the NUL, size becomes 4 and the
    // call still returns true.
    if (length >= *size) length = *size - 1;
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    *size = length;
    return true;
}

bool HostCallbacks::getBool(const char* section, const char* key, bool* value) {
    if (!value) return false;
    return CRegistry(SectionPath(section).c_str()).ReadBool(key, value);
}

bool HostCallbacks::setInt(const char* section, const char* key, int value) {
    return CRegistry(SectionPath(section).c_str()).WriteInt(key, value);
}

bool HostCallbacks::setString(const char* section, const char* key, const char* value) {
    return CRegistry(SectionPath(section).c_str()).WriteString(key, value);
}

bool HostCallbacks::setBool(const char* section, const char* key, bool value) {
    return CRegistry(SectionPath(section).c_str()).WriteBool(key, value);
}

void* HostCallbacks::allocMem(int size) {
    // A negative size cast to size_t would turn into a huge request.
    return size < 0 ? nullptr : ServerAlloc(static_cast<size_t>(size));
}

void HostCallbacks::freeMem(void* p) {
    ServerFree(p);
}

void HostCallbacks::sendEvent(int deviceId, const char* event, const char* value,
                              const char* body) {
    // The owner is read while the driver list's lock still keeps the proxy alive.
    VELTClient* owner = nullptr;
    {
        std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
        VELTDriver* driver = ListedDriver(deviceId);
        if (!driver) return;
        // Used below only to compare addresses, never dereferenced after this lock is released.
        // The block ends before the client list is locked, so this method never holds both list
        // locks together.
        owner = driver->GetOwner();
    }

    if (!event) event = "";
    std::string text;
    std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
    for (int i = 0; i < lstVELTClient.Count(); ++i) {
        VELTClient* client = lstVELTClient.Get(i);
        // Most clients do not follow this device: asked first without an exception, which
        // would cost each event microseconds per client under the client list's lock.
        if (!client->HasSubscription(deviceId)) continue;
        try {
            if (!client->IsSubscribed(deviceId, event)) continue;
        } catch (ERRCODE) {
            continue;  // the client does not follow this device
        }
        // The outbound link hears a device only while it alone owns it.
        if (client->IsRemote() && client != owner) continue;
        // Built for the first client that gets the event and reused for the rest; with no
        // receiver, nothing is built.
        if (text.empty()) text = BuildEvent(deviceId, event, value, body);
        client->EnqueueEvent(text);
    }
}

void HostCallbacks::writeLog(const char* text) {
    theLog.WriteText(text ? text : "");
}
