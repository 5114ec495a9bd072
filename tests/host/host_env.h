#pragma once
// A private registry file and trace log for the device-host tests, set before first use.
#include <string>

namespace host_test {

// The temporary folder of this test program (created on first use).
const std::string& TempDir();
// Points the registry and the trace log at files in TempDir(); called once per program.
void UseTempRegistryAndLog();
// Empties the registry file and the trace log.
void ResetRegistryAndLog();
// The whole trace log as written so far.
std::string ReadLog();
// Key path of a device's settings.
std::string DeviceKey(const std::string& device);
// Creates a device subkey whose default value names the library.
void AddDevice(const std::string& device, const std::string& library);

}  // namespace host_test

#include <functional>

namespace host_test {
// Checks the condition every millisecond until it holds or ms milliseconds have passed.
bool WaitUntil(const std::function<bool()>& condition, int ms = 3000);
}  // namespace host_test
