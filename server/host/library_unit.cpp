// Proxies that share one plug-in library are loaded and unloaded as one unit.
#include "host/library_unit.h"

#include <mutex>

#include "core/globals.h"

namespace {

// Under the driver list's lock.
std::vector<VELTDriver*> ListedUnit(const VELTDriver* driver) {
    std::vector<VELTDriver*> unit;
    const void* library = driver->Library();
    if (!library) return unit;
    for (int i = 0; i < lstVELTDriver.Count(); ++i) {
        VELTDriver* d = lstVELTDriver.Get(i);
        if (d->Library() == library) unit.push_back(d);
    }
    return unit;
}

}  // namespace

std::vector<VELTDriver*> LibraryUnit(const VELTDriver* driver) {
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    return ListedUnit(driver);
}

bool UnitHasLocalOwner(const VELTDriver* driver) {
    std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
    if (driver->HasLocalOwner()) return true;
    for (VELTDriver* d : ListedUnit(driver))
        if (d->HasLocalOwner()) return true;
    return false;
}

void DropFromPendingSets(VELTDriver* driver) {
    std::lock_guard<LST<VELTClient, 250>> g(lstVELTClient);
    for (int i = 0; i < lstVELTClient.Count(); ++i) lstVELTClient.Get(i)->RemovePending(driver);
}

int RemoveLibraryUnit(VELTDriver* driver) {
    std::vector<VELTDriver*> taken;
    {
        std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
        bool listed = false;
        for (int i = 0; i < lstVELTDriver.Count(); ++i)
            if (lstVELTDriver.Get(i) == driver) listed = true;
        if (!listed) return 0;
        taken = ListedUnit(driver);
        if (taken.empty()) taken.push_back(driver);  // a listed proxy without a library
        for (VELTDriver* d : taken) {
            lstVELTDriver.Detach(d);
            DropFromPendingSets(d);
        }
    }
    // Out of the list and out of every pending set: nobody reaches them any more.
    for (VELTDriver* d : taken) delete d;
    return static_cast<int>(taken.size());
}
