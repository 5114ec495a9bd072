#pragma once
// Plug-in loading: the driver list follows the device subkeys of the product key, and the
// registry watcher keeps it in line while the server runs.
class VELTDriver;

// The product key; one subkey per device, whose default value names the plug-in library.
extern const char kProductKey[];

// Unloads devices whose subkey has gone (with the other devices of their library) and loads
// every device subkey that names a library and is not loaded yet. Runs on the listener
// thread at start and on the registry watcher afterwards, never on two threads at once.
void LoadDrivers();

// The loaded driver whose device name equals the name without regard to case; raises
// ERR_DEVICE_NOT_FOUND when there is none.
VELTDriver* FindDriverByName(const char* deviceName);
