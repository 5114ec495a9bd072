/*
 * Hands the plug-in's devices one bound library. The lock is held across lookup, loading and
 * binding, so two devices built at once cannot load it twice.
 */
#include "icar_library.h"

#include <mutex>

namespace idvista {

namespace {

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

// The devices own the library; this only finds it while one of them holds it.
std::weak_ptr<IcarLibrary>& Current() {
    static std::weak_ptr<IcarLibrary> current;
    return current;
}

}  // namespace

std::shared_ptr<IcarLibrary> AcquireIcarLibrary(std::string& error) {
    std::lock_guard<std::mutex> g(LibraryLock());
    if (std::shared_ptr<IcarLibrary> held = Current().lock()) return held;

    auto library = std::make_shared<IcarLibrary>();
    IcarLibrary& l = *library;
    if (!l.module.Open(ICAR_LIBRARY_FILE, VendorSearch::OwnFolderThenSystem) ||
        !l.module.BindAll({{"icarInit", l.icarInit},
                           {"icarSetPropertyNumber", l.icarSetPropertyNumber},
                           {"icarProcessCallback", l.icarProcessCallback},
                           {"icarProcess", l.icarProcess},
                           {"icarGetLastError", l.icarGetLastError},
                           {"icarDeleteOutput", l.icarDeleteOutput},
                           {"icarCleanup", l.icarCleanup}})) {
        // Copied out now: returning destroys the unfinished object, and its module closes what was
        // opened.
        error = l.module.Error();
        return nullptr;
    }
    // Recorded only when fully bound, so a failed attempt leaves nothing behind and the next call
    // starts afresh.
    Current() = library;
    return library;
}

}  // namespace idvista
