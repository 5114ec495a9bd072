#pragma once
// hidapi's library-wide state, shared by every scanner device of this plug-in library.
// hidapi's own implicit set-up is not safe when two devices make their first call at once,
// and its exit call frees what every device relies on, so both happen here once:
//
//   HidDeviceCreated()     a device object exists that may call hidapi (its constructor);
//   HidReady()             before any hidapi call of a device: hid_init, once, under the
//                          library-wide lock; false when it failed (no call may follow);
//   HidDeviceEnded()       the device is destroyed and its worker has ended: the last such
//                          device calls hid_exit (after which a new device would init again).
//
// A device whose worker was left running never calls HidDeviceEnded, so hid_exit is never
// called under it.

namespace lineola {

void HidDeviceCreated();
bool HidReady();
void HidDeviceEnded();

}  // namespace lineola
