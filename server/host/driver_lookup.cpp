#include "host/driver_lookup.h"

#include "core/globals.h"
#include "velt/errcode.h"

VELTDriver* ListedDriver(int id) {
    for (int i = 0; i < lstVELTDriver.Count(); ++i) {
        VELTDriver* driver = lstVELTDriver.Get(i);
        if (driver && driver->Id() == id) return driver;
    }
    return nullptr;
}

VELTDriver* FindDriver(int id) {
    VELTDriver* driver = ListedDriver(id);
    if (!driver) throw ERR_DEVICE_NOT_FOUND;
    return driver;
}
