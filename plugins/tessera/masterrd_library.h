#pragma once
// Binding of the reader module library: loaded from the plug-in's own folder only, its
// names looked up in the maker's order, and never unloaded once loaded.
#include <string>

#include "masterrd_api.h"
#include "vendor_library.h"

namespace tessera {

// The entry points Tessera calls. A name that was not found stays nullptr.
struct MasterRDEntries {
    DesCipherFunc des_encrypt = nullptr;
    DesCipherFunc des_decrypt = nullptr;
    RfInitComFunc rf_init_com = nullptr;
    RfBeepFunc rf_beep = nullptr;
    RfInitTypeFunc rf_init_type = nullptr;
    RfAntennaStaFunc rf_antenna_sta = nullptr;
    RfRequestFunc rf_request = nullptr;
    RfAnticollFunc rf_anticoll = nullptr;
    RfCosCommandFunc rf_cos_command = nullptr;
    RfLightFunc rf_light = nullptr;
    RfClosePortFunc rf_ClosePort = nullptr;
    RfDesfireRstFunc rf_DESFire_rst = nullptr;
};

// The one name that may be missing.
extern const char kMasterRDOptional[];

struct MasterRDBinding {
    MasterRDEntries entries;
    bool loaded = false;  // the library opened and every required name resolved
    std::string path;     // where it was loaded from ("" when it did not open)
    std::string error;    // why not (dlerror's text), "" when loaded
};

// Opens fileName from the plug-in's own folder and looks every name up, in the maker's order
// (kMasterRDNames, then "rf_cos_command" once more). The library is
// pinned in memory as soon as it opens (also when a name is missing), so unloading the
// plug-in never unloads it.
void BindMasterRD(VendorLibrary& library, const char* fileName, MasterRDBinding& out);

}  // namespace tessera
