#pragma once
// hidapi's library-wide state, shared by every scanner device of this plug-in library.
// hidapi's own implicit set-up is not safe when two devices make their first call at once,
// and its exit call frees what every device relies on, so both happen here once:
//
//   HidDeviceCreated()     a device object exists that may call hidapi (its constructor);
//   HidOpen(vid, pid)      before a device's first hidapi call hid_init, once; then hid_open,
//                          both under the library-wide lock: hid_open enumerates
//                          the system's devices through library-wide state, so two devices
//                          opening their scanners at once would race inside hidapi; null
//                          when the set-up failed or no scanner was opened;
//   HidDeviceEnded()       the device is destroyed and its worker has ended: the last such
//                          device calls hid_exit (after which a new device would init again).
//
// A device whose worker was left running never calls HidDeviceEnded, so hid_exit is never
// called under it.

#include <hidapi/hidapi.h>

namespace lineola {

void HidDeviceCreated();
hid_device* HidOpen(unsigned short vendorId, unsigned short productId);
void HidDeviceEnded();

}  // namespace lineola
