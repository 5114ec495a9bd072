#pragma once
// What every simulator program does around its device: the default ports folder, the stop
// signals, and the command lines read from its standard input.
//
//   const int signals = velt_sim::BlockStopSignals();   // before any thread starts
//   ... start the device ...
//   velt_sim::CommandLoop(signals, [&](const std::string& line) { return Run(line); });
#include <string>

#include "command_lines.h"  // BlockStopSignals, CommandLoop

namespace velt_sim {

// $VELT_PORTS, else /etc/veltdriver/ports.
std::string DefaultPortsDir();

}  // namespace velt_sim
