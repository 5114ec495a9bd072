#pragma once
// A maker's library loaded at run time, its entry points bound by name. The library a
// maker ships as "X.dll" is "libX.so" here; Open takes that file name.
#include <dlfcn.h>

#include <initializer_list>
#include <string>
#include <type_traits>

enum class VendorSearch {
    OwnFolderThenSystem,  // the plug-in's own folder, then the system's library search
    OwnFolderOnly,        // the plug-in's own folder only
};

class VendorLibrary {
  public:
    // One entry point to bind: its name and the function pointer that receives it.
    struct EntryPoint {
        template <class F>
        EntryPoint(const char* name, F& fn) : symbol(name), target(&fn), assign(&Assign<F>) {}
        const char* symbol;
        void* target;
        void (*assign)(void* target, void* address);

      private:
        template <class F>
        static void Assign(void* target, void* address) {
            *static_cast<F*>(target) = reinterpret_cast<F>(address);
        }
    };

    VendorLibrary() = default;
    VendorLibrary(const VendorLibrary&) = delete;
    VendorLibrary& operator=(const VendorLibrary&) = delete;
    ~VendorLibrary() { Close(); }

    // Loads fileName (a bare file name such as "libX.so"). The own folder is the folder of
    // the module this code is linked into (the plug-in's .so). When the file is there, that
    // copy is loaded or the load fails; when it is not, OwnFolderThenSystem goes on with
    // the system's search (LD_LIBRARY_PATH, the cache, the default folders). When the host
    // registered a module check (the service running as root), the own folder's file must
    // pass it first: a refused file is not loaded, and not passed over for the system's
    // search. A library already open is closed first. On failure Error() holds dlerror's
    // text, or the host's reason for the refusal.
    bool Open(const char* fileName, VendorSearch where);
    // Unloads the library (the bound pointers must not be used any more).
    void Close();
    bool IsOpen() const { return handle != nullptr; }

    // Binds one entry point: fn receives its address, or nullptr with Error() naming it.
    template <class F>
    bool Bind(const char* symbol, F& fn) {
        static_assert(
            std::is_pointer<F>::value && std::is_function<std::remove_pointer_t<F>>::value,
            "Bind takes a function pointer");
        void* address = Lookup(symbol);
        fn = address ? reinterpret_cast<F>(address) : nullptr;
        return address != nullptr;
    }
    // Binds the entry points in order and stops at the first one missing, which Error()
    // names; the ones before it are bound, the rest are left as they were.
    bool BindAll(std::initializer_list<EntryPoint> entries);

    // dlerror's text of the last failure ("" after a success).
    const std::string& Error() const { return error; }
    // Full path of the library loaded ("" when none).
    const std::string& Path() const { return path; }

  private:
    void* Lookup(const char* symbol);

    void* handle = nullptr;
    std::string error;
    std::string path;
};
