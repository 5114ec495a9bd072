#include "masterrd_library.h"

#include <dlfcn.h>

#include <cstring>

const char* const kMasterRDLookups[46] = {
    "lib_ver",          "des_encrypt",         "des_decrypt",
    "rf_init_com",      "rf_init_device_number", "rf_get_device_number",
    "rf_get_model",     "rf_get_snr",          "rf_beep",
    "rf_init_sam",      "rf_sam_rst",          "rf_sam_cos",
    "rf_init_type",     "rf_antenna_sta",      "rf_request",
    "rf_anticoll",      "rf_select",           "rf_halt",
    "rf_download_key",  "rf_M1_authentication1", "rf_M1_authentication2",
    "rf_M1_read",       "rf_M1_write",         "rf_M1_initval",
    "rf_M1_readval",    "rf_M1_decrement",     "rf_M1_increment",
    "rf_M1_restore",    "rf_M1_transfer",      "rf_typea_rst",
    "rf_cos_command",   "rf_atqb",             "rf_attrib",
    "rf_typeb_cos",     "rf_hltb",             "rf_at020_check",
    "rf_at020_read",    "rf_at020_write",      "rf_at020_lock",
    "rf_at020_count",   "rf_at020_deselect",   "rf_light",
    "rf_ClosePort",     "rf_GetErrorMessage",  "rf_DESFire_rst",
    "rf_cos_command"};

const char kMasterRDOptional[] = "rf_get_snr";

namespace {

// Looks one name up; an entry point the plug-in calls is kept, the others only have to be
// there.
bool LookUp(VendorLibrary& library, const char* name, MasterRDEntries& e) {
    struct Called {
        const char* name;
        bool (*bind)(VendorLibrary&, const char*, MasterRDEntries&);
    };
    static const Called called[] = {
        {"des_encrypt", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.des_encrypt); }},
        {"des_decrypt", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.des_decrypt); }},
        {"rf_init_com", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_init_com); }},
        {"rf_beep", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_beep); }},
        {"rf_init_type", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_init_type); }},
        {"rf_antenna_sta", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_antenna_sta); }},
        {"rf_request", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_request); }},
        {"rf_anticoll", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_anticoll); }},
        {"rf_cos_command", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_cos_command); }},
        {"rf_light", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_light); }},
        {"rf_ClosePort", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_ClosePort); }},
        {"rf_DESFire_rst", [](VendorLibrary& l, const char* n, MasterRDEntries& m) { return l.Bind(n, m.rf_DESFire_rst); }},
    };
    for (const Called& c : called)
        if (strcmp(c.name, name) == 0) return c.bind(library, name, e);
    void (*present)(void) = nullptr;
    return library.Bind(name, present);
}

// The library stays mapped for the rest of the process, whatever later closes its handle.
void Pin(const std::string& path) {
    if (!path.empty()) dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void BindMasterRD(VendorLibrary& library, const char* fileName, MasterRDBinding& out) {
    out = MasterRDBinding{};
    if (!library.Open(fileName, VendorSearch::OwnFolderOnly)) {
        out.error = library.Error();
        return;
    }
    out.path = library.Path();
    Pin(out.path);
    for (const char* name : kMasterRDLookups) {
        if (LookUp(library, name, out.entries)) continue;
        if (strcmp(name, kMasterRDOptional) != 0 && out.error.empty()) {
            out.error = library.Error();
        }
    }
    out.loaded = out.error.empty();
}
