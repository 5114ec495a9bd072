#pragma once
// The Tech name of the plug-in library: one text for all its devices, set from the
// acquisition device number ("ICAR_ACQ_DEVICE") of each device built.

namespace idvista {

// The table's name for an acquisition device number, nullptr outside the table.
const char* AcqDeviceText(int acqDevice);

// Sets the Tech name to the table's name for acqDevice; a number outside the table leaves
// it as it was.
void acqDeviceName(int acqDevice);

// The Tech name: "NOT REGISTERED" until a device with a number in the table is built.
const char* TechName();

}  // namespace idvista
