// Loading and unloading plug-ins to follow the device subkeys of the product key.
#include "host/loader.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/globals.h"
#include "host/host_callbacks.h"
#include "host/library_unit.h"
#include "log/log_file.h"
#include "platform/registry.h"
#include "velt/errcode.h"

const char kProductKey[] = "SOFTWARE\\VELT\\VELTDriver";

namespace {

// Names are at most 63 characters, library paths at most 259 bytes.
const size_t kMaxNameLength = 63;
const size_t kMaxPathLength = 259;

std::vector<VELTDriver*> SnapshotDrivers() {
    std::vector<VELTDriver*> drivers;
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    for (int i = 0; i < lstVELTDriver.Count(); ++i) drivers.push_back(lstVELTDriver.Get(i));
    return drivers;
}

std::string DeviceKey(const std::string& name) {
    return HostCallbacks::SectionPath(name.c_str());
}

// A loaded device whose subkey is gone, or no longer names a library. (A plug-in that reads
// its settings after its subkey was deleted makes an empty key of that name again, since
// reading a section creates its key: that key is no device.)
bool Vanished(VELTDriver* d) {
    std::string key = DeviceKey(d->DeviceName());
    std::string path;
    return !reg::KeyExists(key) || !reg::GetString(key, "", &path);
}

// Unloads the devices whose subkey is gone. Their library's other devices go with them and
// are loaded again by the scan that follows.
void UnloadVanished() {
    for (;;) {
        VELTDriver* gone = nullptr;
        for (VELTDriver* d : SnapshotDrivers()) {
            if (Vanished(d)) {
                gone = d;
                break;
            }
        }
        if (!gone) return;
        theLog.WriteLine("Device %s removed: unloading", gone->DeviceName());
        RemoveLibraryUnit(gone);
    }
}

void LoadNew() {
    for (const std::string& name : reg::SubKeys(kProductKey)) {
        if (name.size() > kMaxNameLength) {
            theLog.WriteLine("Device key name too long (%zu characters): skipped", name.size());
            continue;
        }
        std::string path;
        if (!reg::GetString(DeviceKey(name), "", &path) || path.size() > kMaxPathLength) continue;
        try {
            FindDriverByName(name.c_str());
            continue;  // loaded already
        } catch (ERRCODE) {
        }
        VELTDriver* driver = new VELTDriver(HostCallbacks::Instance(), name.c_str(), path.c_str());
        if (!driver->Ready()) {
            delete driver;
            continue;
        }
        if (!lstVELTDriver.Add(driver)) {
            theLog.WriteLine("Device %s not loaded: the device list is full", name.c_str());
            delete driver;
        }
    }
}

}  // namespace

VELTDriver* FindDriverByName(const char* deviceName) {
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    for (int i = 0; i < lstVELTDriver.Count(); ++i) {
        VELTDriver* d = lstVELTDriver.Get(i);
        if (strcasecmp(d->DeviceName(), deviceName) == 0) return d;
    }
    throw ERR_DEVICE_NOT_FOUND;
}

void LoadDrivers() {
    if (!reg::KeyExists(kProductKey)) return;
    UnloadVanished();
    LoadNew();
}
