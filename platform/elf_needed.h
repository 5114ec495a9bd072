#pragma once
// The libraries a shared object asks the dynamic linker for, read from its file without
// loading it.
#include <string>
#include <vector>

struct ElfNeeded {
    std::vector<std::string> libraries;  // its DT_NEEDED names, in order
    std::vector<std::string> runPath;    // its run path's folders, $ORIGIN put in
};

// What the 64-bit shared object at path needs; false when it is no such file or its dynamic
// section cannot be read.
bool ReadElfNeeded(const std::string& path, ElfNeeded* needed);
