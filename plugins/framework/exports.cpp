// The exports init and getInfo (finish lives in its own file, so a library can be built
// without it).
#include <mutex>

#include "driver_skeleton.h"
#include "export.h"
#include "velt/version.h"

VELT_EXPORT DLLDriver* init(VeltServer* server, int deviceId, char* deviceName) {
    CDriverSkeleton* driver;
    {
        // A driver that could not be registered would be neither stopped by finish nor
        // deleted at unload, so a full table refuses the device before creating it.
        std::lock_guard<LST<CDriverSkeleton, 100>> g(lstCDriverSkeleton);
        if (lstCDriverSkeleton.Count() >= lstCDriverSkeleton.Capacity())
            throw static_cast<int>(ERR_OPERATION_FAILURE);
        driver = CreateDriver(server, deviceId, deviceName);
        lstCDriverSkeleton.Add(driver);
    }
    driver->StartWorker();
    if (driver->InitError() != 0) throw driver->InitError();
    return driver;
}

VELT_EXPORT void getInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Version", GetProductVersion());
    DeviceInfo(info);
}
