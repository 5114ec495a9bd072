/*
 * Ties hidapi's set-up and release to a count of live devices. One mutex covers the count, the
 * flag and the hidapi calls made here.
 */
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

namespace {
bool ReadyLocked() {
    // A failed hid_init leaves the flag false, so the next open tries the set-up again.
    if (!initialized) initialized = hid_init() == 0;
    return initialized;
}
}  // namespace

hid_device* HidOpen(unsigned short vendorId, unsigned short productId) {
    std::lock_guard<std::mutex> g(hidLock);
    return ReadyLocked() ? hid_open(vendorId, productId, nullptr) : nullptr;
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
