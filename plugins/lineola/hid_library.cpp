#include "hid_library.h"

#include <hidapi/hidapi.h>

#include <mutex>

namespace lineola {

namespace {
std::mutex hidLock;
int devices = 0;  // device objects whose worker may still call hidapi
bool initialized = false;
}  // namespace

void HidDeviceCreated() {
    std::lock_guard<std::mutex> g(hidLock);
    ++devices;
}

bool HidReady() {
    std::lock_guard<std::mutex> g(hidLock);
    if (!initialized) initialized = hid_init() == 0;
    return initialized;
}

void HidDeviceEnded() {
    std::lock_guard<std::mutex> g(hidLock);
    if (devices > 0) --devices;
    if (devices == 0 && initialized) {
        hid_exit();
        initialized = false;
    }
}

}  // namespace lineola
