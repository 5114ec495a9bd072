// A module that carries (or lacks) a version block, for tests that read versions from real
// files. It reports its own product version through its own copy of the reader.
#include "velt/version.h"

extern "C" __attribute__((visibility("default"))) const char* vmod_own_version() {
    SelectModuleOf(reinterpret_cast<const void*>(&vmod_own_version));
    return GetProductVersion();
}
