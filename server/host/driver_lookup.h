#pragma once
// Finding a loaded device by its id. The caller holds the driver list's lock for as long as
// it uses the proxy it gets.
class VELTDriver;

// The first loaded device with the id, or nullptr when there is none.
VELTDriver* ListedDriver(int id);

// The same, raising ERR_DEVICE_NOT_FOUND when there is none.
VELTDriver* FindDriver(int id);
