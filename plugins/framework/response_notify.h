#pragma once
// Tells the host, through the function it registered, that a driver set a response.
void NotifyResponse(int deviceId);
