#pragma once
// Keeps a device's responses with the client that invoked it.
class VELTClient;
class VELTDriver;

// Call when invoker's Invoke is about to be posted to the driver (after the client's queue
// was cleared, before the driver's invoke; the caller holds the driver list's lock). Every
// other client stops awaiting the device; a response still waiting in the device is queued
// on the invoker as its own when the invoker was awaiting it, and discarded otherwise.
void ClaimDevice(VELTDriver* driver, VELTClient* invoker);
