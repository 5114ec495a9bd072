/*
 * Loads the sensor library once for all drivers and hands out shared ownership of it with its
 * calls bound. Acquire itself keeps only a weak reference, so the holders alone decide how long
 * the library stays loaded.
 */
#include "lumi_library.h"

#include <mutex>

namespace dactyl {

std::shared_ptr<LumiLibrary> LumiLibrary::Acquire(std::string& missing) {
    static std::mutex lock;
    static std::weak_ptr<LumiLibrary> loaded;
    std::lock_guard<std::mutex> g(lock);
    // This succeeds only while some driver still holds the library; after the last one has gone,
    // it is loaded again.
    if (std::shared_ptr<LumiLibrary> held = loaded.lock()) return held;
    auto lumi = std::make_shared<LumiLibrary>();
    // A failed load is not remembered, so the next call tries again.
    if (!lumi->Load(missing)) return nullptr;
    loaded = lumi;
    return lumi;
}

bool LumiLibrary::Load(std::string& missing) {
    if (!library.Open("libLumiAPI.so", VendorSearch::OwnFolderThenSystem) ||
        !library.BindAll({{"LumiQueryNumberDevices", QueryNumberDevices},
                          {"LumiQueryDevice", QueryDevice},
                          {"LumiInit", Init},
                          {"LumiSetOption", SetOption},
                          {"LumiGetVersionInfo", GetVersionInfo},
                          {"LumiGetDeviceCaps", GetDeviceCaps},
                          {"LumiGetImageParams", GetImageParams},
                          {"LumiCapture", Capture},
                          {"LumiClose", Close},
                          {"LumiExit", Exit}})) {
        missing = library.Error();
        return false;
    }
    return true;
}

}  // namespace dactyl
