#pragma once
// The slave's output line rate as the master sees it (termios2, kept apart from
// <termios.h>, whose struct termios clashes with the kernel's).
namespace velt_sim {

// Bits per second, 0 when none is set or the descriptor is not a terminal.
long SlaveLineRate(int masterFd);

}  // namespace velt_sim
