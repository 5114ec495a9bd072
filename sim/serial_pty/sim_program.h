#pragma once
// What every simulator program does around its device: the default ports folder, the stop
// signals, and the command lines read from its standard input.
//
//   const int signals = velt_sim::BlockStopSignals();   // before any thread starts
//   ... start the device ...
//   velt_sim::CommandLoop(signals, [&](const std::string& line) { return Run(line); });
#include <functional>
#include <string>

namespace velt_sim {

// $VELT_PORTS, else /etc/veltdriver/ports.
std::string DefaultPortsDir();

// Blocks SIGINT and SIGTERM in the calling thread and in the threads it starts afterwards,
// so that CommandLoop learns of them; returns the descriptor that reports them.
int BlockStopSignals();

// Hands each line of the standard input (without its line end) to `command` until it
// returns false, a stop signal comes or the input ends. With `nextMs`, `tick` is called
// whenever the wait that nextMs gives (milliseconds, -1 for none) has passed.
void CommandLoop(int signalFd, const std::function<bool(const std::string&)>& command,
                 const std::function<int()>& nextMs = nullptr,
                 const std::function<void()>& tick = nullptr);

}  // namespace velt_sim
