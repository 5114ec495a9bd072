#pragma once
// A scripted scanner behind hidapi's calls, for the read sequence compiled on its own: it
// does what a recorded device cannot (fail a read or a write, refuse to open, hold a report
// back until the test delivers it) and records every call.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fake_hid {

using Clock = std::chrono::steady_clock;

struct Call {
    std::string what;   // "init", "exit", "open", "nonblocking", "read", "write", "close"
    int result = 0;     // open: 1 when a device was handed out
    size_t length = 0;  // read: buffer length; write: byte count
    int ms = 0;         // read: time-out
    std::string bytes;  // write: the bytes; read: what was returned
    Clock::time_point at;
};

// Forgets every call, report and setting: openable, writes succeed, nothing queued.
void Reset();
void SetOpenable(bool openable);
void SetWritesFail(bool fail);
// A report waiting now (read by the next read of any length).
void Deliver(const std::string& report);
// A read failure (-1) waiting now.
void DeliverReadError();
// What the next trigger write brings: a report, a read failure, or nothing (silent).
void OnTrigger(const std::string& report);
void OnTriggerReadError();

std::vector<Call> Calls();
int Count(const std::string& what);
// Devices open right now.
int OpenDevices();
// Waits until the condition on the calls holds.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait);

}  // namespace fake_hid
