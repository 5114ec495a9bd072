#pragma once
// Helpers of the test console's tests: a real server (veltdriver with the scripted test
// device) and what it received, files, and the working folder.
#include <functional>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace console_test {

// The scripted device of these tests: the fingerprint and card actions answer 0.
velt_e2e::Settings FingerDevice();

// Prepares a fixture for a server without a display (so its console is the terminal face).
void WithoutDisplay(velt_e2e::ServerFixture& server);

// Waits until the device can be requested (its worker has read its settings), then leaves
// it free again.
bool WaitInService(const velt_e2e::ServerFixture& server, int deviceId, int timeoutMs = 10000);

// The messages a server received, in order, from its trace log ("Q " lines, their escapes
// turned back into the bytes: a message's line feed is "\n" there).
std::vector<std::string> Received(const velt_e2e::ServerFixture& server);
// Waits until the server has received at least count messages; returns them.
std::vector<std::string> WaitReceived(const velt_e2e::ServerFixture& server, size_t count,
                                      int timeoutMs = 30000);

// The lines of a trace log file, without their stamps and CR LF.
std::vector<std::string> LogTexts(const std::string& logText);
// A trace-log text with its escapes ("\r", "\n", "\xNN") turned back into the bytes.
std::string Unescaped(const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Upper-case hexadecimal of the bytes.
std::string Hex(const std::string& bytes);
// count bytes, the first of value first, each next one more (mod 256).
std::string Bytes(size_t count, int first);

// Changes the working folder for the life of the object.
class WorkingFolder {
  public:
    explicit WorkingFolder(const std::string& dir);
    ~WorkingFolder();

  private:
    std::string previous;
};

// Polls until the condition holds or the time is up; gives the condition's last value.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);

}  // namespace console_test
