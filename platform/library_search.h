#pragma once
// Where the dynamic linker would find a shared library given by its bare file name, without
// loading it: so that a program can look at a file before it loads it, and then load that
// very file by its full path.
#include <string>

// The full path of the file dlopen(name) called from the program would open: the folders of
// LD_LIBRARY_PATH and of the program's run path, then the linker's cache
// (/etc/ld.so.cache, its entries for every processor), then the system's default folders; a
// file counts only when it is a shared object of the program's own kind (class and
// machine). "" when there is none.
std::string FindSystemLibrary(const std::string& name);
