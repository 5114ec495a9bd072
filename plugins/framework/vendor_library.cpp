/*
 * Loads a library from the plug-in's own folder or, where allowed, through the system's search,
 * and resolves its symbols. Open finds the folder, puts the file to the host's check and calls
 * dlopen; Lookup then serves both Bind and BindAll. A failure leaves its text in error, which the
 * next successful Open or lookup clears.
 */
#include "vendor_library.h"

#include <link.h>
#include <unistd.h>

#include <climits>

#include "module_check.h"

namespace {

// Folder of the module this file is linked into, without a trailing "/" ("" if unknown).
std::string OwnFolder() {
    Dl_info info;
    link_map* map = nullptr;
    std::string module;
    // The address of a function in this module makes the linker name this module, not the program
    // that loaded it.
    if (dladdr1(reinterpret_cast<void*>(&OwnFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) &&
        map && map->l_name && *map->l_name) {
        module = map->l_name;
    } else {
        // The main program has no name of its own in the link map.
        char exe[PATH_MAX];
        // readlink adds no NUL, so the text is taken by its length n.
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) module.assign(exe, static_cast<size_t>(n));
    }
    size_t slash = module.rfind('/');
    if (slash == std::string::npos) return module.empty() ? std::string() : std::string(".");
    return module.substr(0, slash);
}

std::string LastDlError(const std::string& fallback) {
    const char* text = dlerror();
    return text ? text : fallback;
}

// Where the dynamic linker found a loaded library.
std::string LoadedPath(void* handle, const std::string& fallback) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name)
        return map->l_name;
    return fallback;
}

}  // namespace

bool VendorLibrary::Open(const char* fileName, VendorSearch where) {
    Close();
    error.clear();
    if (!fileName || !*fileName) {
        error = "no library name";
        return false;
    }
    std::string folder = OwnFolder();
    std::string local = (folder.empty() ? std::string(".") : folder) + "/" + fileName;
    // A copy in the own folder that the host refuses is not passed over for another one.
    std::string refusal = ModuleCheckRefusal(local);
    if (!refusal.empty()) {
        error = refusal;
        return false;
    }
    // Drops any older error text, so that LastDlError reports on the dlopen below.
    dlerror();
    handle = dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
        path = LoadedPath(handle, local);
        return true;
    }
    error = LastDlError("cannot load library");
    // A file that exists but would not load ends the search here, with dlopen's reason kept in
    // error.
    if (where == VendorSearch::OwnFolderOnly || access(local.c_str(), F_OK) == 0) return false;
    dlerror();
    // A name without a slash makes dlopen use the system's search.
    handle = dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = LastDlError("cannot load library");
        return false;
    }
    error.clear();
    path = LoadedPath(handle, fileName);
    return true;
}

void VendorLibrary::Close() {
    if (handle) dlclose(handle);
    handle = nullptr;
    path.clear();
}

void* VendorLibrary::Lookup(const char* symbol) {
    if (!handle) {
        error = std::string(symbol ? symbol : "") + ": library not loaded";
        return nullptr;
    }
    dlerror();
    void* address = dlsym(handle, symbol ? symbol : "");
    if (!address) {
        error = LastDlError(std::string(symbol ? symbol : "") + ": undefined symbol");
        return nullptr;
    }
    error.clear();
    return address;
}

bool VendorLibrary::BindAll(std::initializer_list<EntryPoint> entries) {
    for (const EntryPoint& e : entries) {
        void* address = Lookup(e.symbol);
        if (!address) return false;
        // assign knows the pointer's real type, which target lost when it was stored as void*.
        e.assign(e.target, address);
    }
    return true;
}
