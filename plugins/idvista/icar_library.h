#pragma once
// The scanner library bound at run time: one handle per plug-in library, shared by its
// devices and closed when the last of them is gone (at unload).
#include <memory>
#include <string>

#include "icar_api.h"
#include "vendor_library.h"

namespace idvista {

struct IcarLibrary {
    IcarInitFunc icarInit = nullptr;
    IcarSetPropertyNumberFunc icarSetPropertyNumber = nullptr;
    IcarProcessCallbackFunc icarProcessCallback = nullptr;
    IcarProcessFunc icarProcess = nullptr;
    IcarGetLastErrorFunc icarGetLastError = nullptr;
    IcarDeleteOutputFunc icarDeleteOutput = nullptr;
    IcarCleanupFunc icarCleanup = nullptr;

    VendorLibrary module;
};

// The bound library, loaded and bound on the first call (and again after a failure).
// nullptr when it does not open or lacks an entry point; error then holds dlerror's text.
std::shared_ptr<IcarLibrary> AcquireIcarLibrary(std::string& error);

}  // namespace idvista
