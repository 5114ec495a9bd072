#pragma once
// The scanner and matcher libraries, loaded together with every call Papilla makes bound:
// the plug-in's own folder first, then the system's library search. Shared by the devices
// of the plug-in: each driver holds it, and the last one to go unloads the libraries.
#include <memory>
#include <string>

#include "uf_calls.h"
#include "vendor_library.h"

namespace papilla {

struct UfLibrary {
    // The libraries with all their calls bound, or nothing with `missing` telling what
    // could not be found (dlerror's text: the library or the call).
    static std::shared_ptr<UfLibrary> Acquire(std::string& missing);

    decltype(&::UFS_Init) UFS_Init = nullptr;
    decltype(&::UFS_Ord3) UFS_Ord3 = nullptr;
    decltype(&::UFS_Ord6) UFS_Ord6 = nullptr;
    decltype(&::UFS_Ord7) UFS_Ord7 = nullptr;
    decltype(&::UFS_Ord10) UFS_Ord10 = nullptr;
    decltype(&::UFS_Ord13) UFS_Ord13 = nullptr;
    decltype(&::UFS_Ord15) UFS_Ord15 = nullptr;
    decltype(&::UFS_Ord16) UFS_Ord16 = nullptr;
    decltype(&::UFS_Ord24) UFS_Ord24 = nullptr;
    decltype(&::UFS_Ord25) UFS_Ord25 = nullptr;
    decltype(&::UFS_Ord28) UFS_Ord28 = nullptr;
    decltype(&::UFS_Ord38) UFS_Ord38 = nullptr;
    decltype(&::UFS_Ord49) UFS_Ord49 = nullptr;
    decltype(&::UFM_Create) UFM_Create = nullptr;
    decltype(&::UFM_Ord2) UFM_Ord2 = nullptr;
    decltype(&::UFM_Ord8) UFM_Ord8 = nullptr;
    decltype(&::UFM_IdentifyInit) UFM_IdentifyInit = nullptr;
    decltype(&::UFM_IdentifyNext) UFM_IdentifyNext = nullptr;
    decltype(&::UFM_Ord11) UFM_Ord11 = nullptr;
    decltype(&::UFM_Ord15) UFM_Ord15 = nullptr;

  private:
    bool Load(std::string& missing);

    VendorLibrary scanner;
    VendorLibrary matcher;
};

}  // namespace papilla
