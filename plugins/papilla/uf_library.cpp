/*
 * Loads the scanner and matcher libraries once and hands the same bound set to each caller while
 * somebody still holds it. Acquire() keeps only a weak reference and calls Load() when no set is
 * alive. Load() opens and binds the scanner library before the matcher library, and the first
 * failure ends it.
 */
#include "uf_library.h"

#include <mutex>

namespace papilla {

std::shared_ptr<UfLibrary> UfLibrary::Acquire(std::string& missing) {
    static std::mutex lock;
    static std::weak_ptr<UfLibrary> loaded;
    std::lock_guard<std::mutex> g(lock);
    // The lock is held through the load, so two devices created at once cannot load two sets.
    if (std::shared_ptr<UfLibrary> held = loaded.lock()) return held;
    auto libraries = std::make_shared<UfLibrary>();
    if (!libraries->Load(missing)) return nullptr;
    // Stored only after a full load, so a failed attempt leaves nothing behind and the next call
    // tries again.
    loaded = libraries;
    return libraries;
}

bool UfLibrary::Load(std::string& missing) {
    // Inside this class the unquoted names are the member pointers, which hide the C functions
    // declared under the same names.
    if (!scanner.Open("libUFScanner.so", VendorSearch::OwnFolderThenSystem) ||
        !scanner.BindAll({{"UFS_Init", UFS_Init},
                          {"UFS_Ord3", UFS_Ord3},
                          {"UFS_Ord6", UFS_Ord6},
                          {"UFS_Ord7", UFS_Ord7},
                          {"UFS_Ord10", UFS_Ord10},
                          {"UFS_Ord13", UFS_Ord13},
                          {"UFS_Ord15", UFS_Ord15},
                          {"UFS_Ord16", UFS_Ord16},
                          {"UFS_Ord24", UFS_Ord24},
                          {"UFS_Ord25", UFS_Ord25},
                          {"UFS_Ord28", UFS_Ord28},
                          {"UFS_Ord38", UFS_Ord38},
                          {"UFS_Ord49", UFS_Ord49}})) {
        missing = scanner.Error();
        return false;
    }
    if (!matcher.Open("libUFMatcher.so", VendorSearch::OwnFolderThenSystem) ||
        !matcher.BindAll({{"UFM_Create", UFM_Create},
                          {"UFM_Ord2", UFM_Ord2},
                          {"UFM_Ord8", UFM_Ord8},
                          {"UFM_IdentifyInit", UFM_IdentifyInit},
                          {"UFM_IdentifyNext", UFM_IdentifyNext},
                          {"UFM_Ord11", UFM_Ord11},
                          {"UFM_Ord15", UFM_Ord15}})) {
        missing = matcher.Error();
        return false;
    }
    return true;
}

}  // namespace papilla
