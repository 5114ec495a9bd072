/*
 * Searches lstVELTDriver by id; FindDriver builds on ListedDriver and turns its null into a thrown
 * ERR_DEVICE_NOT_FOUND.
 */
#include "host/driver_lookup.h"

#include "core/globals.h"
#include "velt/errcode.h"

VELTDriver* ListedDriver(int id) {
    return lstVELTDriver.FindIf([id](VELTDriver* driver) { return driver->Id() == id; });
}

VELTDriver* FindDriver(int id) {
    VELTDriver* driver = ListedDriver(id);
    if (!driver) throw ERR_DEVICE_NOT_FOUND;
    return driver;
}
