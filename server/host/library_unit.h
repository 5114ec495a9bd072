#pragma once
// One plug-in library may serve several devices, and its finish stops all of them, so the
// proxies of one library are unloaded together. These helpers work on lstVELTDriver.
#include <vector>

class VELTDriver;

// The listed proxies that share the driver's library, in list order (the driver itself
// included when it is listed). Empty for a proxy without a library.
std::vector<VELTDriver*> LibraryUnit(const VELTDriver* driver);
// True when some listed proxy of the driver's library has a local owner.
bool UnitHasLocalOwner(const VELTDriver* driver);
// Stops every client from awaiting the driver's response (walks lstVELTClient).
void DropFromPendingSets(VELTDriver* driver);
// Takes the driver and every other listed proxy of its library out of lstVELTDriver, drops
// them from every client's pending set and deletes them once the list's lock is released
// (the last one finishes and releases the library). A driver that is not listed is left
// alone. Returns the number of proxies removed.
int RemoveLibraryUnit(VELTDriver* driver);
