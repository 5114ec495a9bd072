#include "kovrcomm_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kovrtest {

namespace {

template <class F>
void Bind(void* handle, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn) {
        fprintf(stderr, "%s: missing export %s\n", KOVRCOMM_PATH, name);
        abort();
    }
}

Kovrcomm Load() {
    setenv("VELT_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
    void* h = dlopen(KOVRCOMM_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "cannot load %s: %s\n", KOVRCOMM_PATH, dlerror());
        abort();
    }
    Kovrcomm k{};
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

}  // namespace

const Kovrcomm& Kovr() {
    static const Kovrcomm k = Load();
    return k;
}

bool WaitReadable(const Kovrcomm& k, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!k.ReceiveAvailableX()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kovrtest
