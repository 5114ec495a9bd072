#pragma once
// The sensor maker's library (libLumiAPI.so) with the ten calls Dactyl makes bound: the
// plug-in's own folder first, then the system's library search. Shared by the devices of
// the plug-in: each driver holds it, and the last one to go unloads it.
#include <memory>
#include <string>

#include "lumi_calls.h"
#include "vendor_library.h"

namespace dactyl {

struct LumiLibrary {
    // The library with all ten calls bound, or nothing with `missing` telling what could
    // not be found (dlerror's text: the library or the call).
    static std::shared_ptr<LumiLibrary> Acquire(std::string& missing);

    decltype(&::LumiQueryNumberDevices) QueryNumberDevices = nullptr;
    decltype(&::LumiQueryDevice) QueryDevice = nullptr;
    decltype(&::LumiInit) Init = nullptr;
    decltype(&::LumiSetOption) SetOption = nullptr;
    decltype(&::LumiGetVersionInfo) GetVersionInfo = nullptr;
    decltype(&::LumiGetDeviceCaps) GetDeviceCaps = nullptr;
    decltype(&::LumiGetImageParams) GetImageParams = nullptr;
    decltype(&::LumiCapture) Capture = nullptr;
    decltype(&::LumiClose) Close = nullptr;
    decltype(&::LumiExit) Exit = nullptr;

  private:
    bool Load(std::string& missing);

    VendorLibrary library;
};

}  // namespace dactyl
