/*
 * Binds the reader library in one pass: open it, pin it in memory, then look up each name, keeping
 * typed pointers for the entry points the plug-in calls. BindMasterRD starts from an empty result,
 * so nothing from an earlier binding survives a failed one.
 */
#include "masterrd_library.h"

#include <dlfcn.h>

#include <cstring>

namespace tessera {

const char kMasterRDOptional[] = "rf_get_snr";

namespace {

// Looks one name up; an entry point the plug-in calls is kept, the others only have to be
// there.
bool LookUp(VendorLibrary& library, const char* name, MasterRDEntries& e) {
    auto is = [name](const char* wanted) { return strcmp(name, wanted) == 0; };
    if (is("des_encrypt")) return library.Bind(name, e.des_encrypt);
    if (is("des_decrypt")) return library.Bind(name, e.des_decrypt);
    if (is("rf_init_com")) return library.Bind(name, e.rf_init_com);
    if (is("rf_beep")) return library.Bind(name, e.rf_beep);
    if (is("rf_init_type")) return library.Bind(name, e.rf_init_type);
    if (is("rf_antenna_sta")) return library.Bind(name, e.rf_antenna_sta);
    if (is("rf_request")) return library.Bind(name, e.rf_request);
    if (is("rf_anticoll")) return library.Bind(name, e.rf_anticoll);
    if (is("rf_cos_command")) return library.Bind(name, e.rf_cos_command);
    if (is("rf_light")) return library.Bind(name, e.rf_light);
    if (is("rf_ClosePort")) return library.Bind(name, e.rf_ClosePort);
    if (is("rf_DESFire_rst")) return library.Bind(name, e.rf_DESFire_rst);
    // The address found goes into this throwaway pointer, since for these names only the success
    // of the lookup counts.
    void (*present)(void) = nullptr;
    return library.Bind(name, present);
}

// The library stays mapped for the rest of the process, whatever later closes its handle.
void Pin(const std::string& path) {
    // RTLD_NOLOAD gives no new mapping, only the flag RTLD_NODELETE on a library already loaded,
    // so this has to follow a successful Open.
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
    auto lookUp = [&](const char* name) {
        if (LookUp(library, name, out.entries)) return;
        // Only the first missing name is reported. The loop still goes on, so later entries such
        // as rf_ClosePort are filled even when the binding counts as failed.
        if (strcmp(name, kMasterRDOptional) != 0 && out.error.empty()) out.error = library.Error();
    };
    for (const char* name : kMasterRDNames) lookUp(name);
    lookUp("rf_cos_command");
    out.loaded = out.error.empty();
}

}  // namespace tessera
