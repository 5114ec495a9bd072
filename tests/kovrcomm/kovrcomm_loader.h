#pragma once
// The built libKOVRCOMM.so, loaded with dlopen (as a caller binds it: by name) after the time
// scale is set, so that its waits are short. A test whose exchanges must all succeed however
// busy the machine is takes a second copy of the library with its waits at full length.
#include <chrono>
#include <cstdint>

#include "kovrcomm.h"

namespace kovrtest {

// VELT_TIME_SCALE of the test processes; the library's limits follow from it.
constexpr double kTimeScale = 0.02;
constexpr std::chrono::milliseconds kTcpLimit{600};    // 30 s scaled
constexpr std::chrono::milliseconds kFrameLimit{100};  // 5 s scaled
constexpr uint32_t kLoopback = 0x7F000001;

struct Kovrcomm {
    decltype(&::GetLastErrorX) GetLastErrorX;
    decltype(&::StartComPollingX) StartComPollingX;
    decltype(&::StartComX) StartComX;
    decltype(&::StartUdpX) StartUdpX;
    decltype(&::SetMachineIDX) SetMachineIDX;
    decltype(&::SendCommandX) SendCommandX;
    decltype(&::RecExeResultX) RecExeResultX;
    decltype(&::SendDataPollingX) SendDataPollingX;
    decltype(&::RecDataPollingX) RecDataPollingX;
    decltype(&::SendDataX) SendDataX;
    decltype(&::RecDataX) RecDataX;
    decltype(&::SendBigDataX) SendBigDataX;
    decltype(&::RecBigDataX) RecBigDataX;
    decltype(&::ComWakeUpX) ComWakeUpX;
    decltype(&::EndX) EndX;
    decltype(&::ReceiveAvailableX) ReceiveAvailableX;
    decltype(&::ReceiveCommandX) ReceiveCommandX;
};

// Loads the library on first use; a missing library or export fails the process.
const Kovrcomm& Kovr();

// A copy of the library loaded on first use with its waits at full length (a frame 5 s,
// TCP 30 s): a late answer on a busy machine is waited for, never sent for again. The
// copy's link is its own, apart from Kovr()'s.
const Kovrcomm& KovrUnhurried();

// Waits (bounded) until the link reports data to read.
bool WaitReadable(const Kovrcomm& k, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kovrtest
