/*
 * Loads the library under test at run time and fills a table of function pointers, one for each
 * export. There are two such tables, each made on first use and kept until the process ends: one
 * from the built file with shortened waits, one from a temporary copy with full waits. The time
 * scale goes into the environment before each load, because the library reads it just then. Any
 * failure on the way aborts the process, so callers never get a partly filled table.
 */
#include "kovrcomm_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace kovrtest {

namespace {

// The field's own type drives the cast. The loader matches by name alone, so a wrong signature
// would go unnoticed here.
template <class F>
void Bind(void* handle, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn) {
        fprintf(stderr, "%s: missing export %s\n", KOVRCOMM_PATH, name);
        abort();
    }
}

// The library reads the scale once, when it is loaded.
Kovrcomm Load(const std::string& path, double scale) {
    setenv("VELT_TIME_SCALE", std::to_string(scale).c_str(), 1);
    // RTLD_LOCAL keeps the two copies' equal names apart. The handle is never closed, so the
    // pointers stay valid.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        abort();
    }
    Kovrcomm k{};
// One name serves as both the export's text and the table's field, so the two cannot differ.
#define BIND(name) Bind(h, #name, k.name)
    BIND(GetLastErrorX);
    BIND(StartComPollingX);
    BIND(StartComX);
    BIND(StartUdpX);
    BIND(SetMachineIDX);
    BIND(SendCommandX);
    BIND(RecExeResultX);
    BIND(SendDataPollingX);
    BIND(RecDataPollingX);
    BIND(SendDataX);
    BIND(RecDataX);
    BIND(SendBigDataX);
    BIND(RecBigDataX);
    BIND(ComWakeUpX);
    BIND(EndX);
    BIND(ReceiveAvailableX);
    BIND(ReceiveCommandX);
#undef BIND
    return k;
}

// The same file under another name is another module to the loader: its own link, its own
// scale. The copy is removed once loaded.
Kovrcomm LoadCopy(double scale) {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char dir[] = "/tmp/kovrcomm-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        abort();
    }
    const std::string copy = std::string(dir) + "/libKOVRCOMM.so";
    std::error_code error;
    if (!std::filesystem::copy_file(KOVRCOMM_PATH, copy, error)) {
        fprintf(stderr, "cannot copy %s: %s\n", KOVRCOMM_PATH, error.message().c_str());
        abort();
    }
    Kovrcomm k = Load(copy, scale);
    // Linux keeps a mapped file's contents after its name is gone, so the loaded copy goes on
    // working.
    std::filesystem::remove_all(dir, error);
    return k;
}

}  // namespace

const Kovrcomm& Kovr() {
    static const Kovrcomm k = Load(KOVRCOMM_PATH, kTimeScale);
    return k;
}

const Kovrcomm& KovrUnhurried() {
    static const Kovrcomm k = LoadCopy(1.0);
    return k;
}

// Asks before looking at the clock, so data already there counts even with a limit of zero.
bool WaitReadable(const Kovrcomm& k, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!k.ReceiveAvailableX()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kovrtest
