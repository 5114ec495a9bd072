#pragma once
// Line rates of a terminal, any rate included (56000 has no B-constant): set and read
// through the kernel's termios2 interface, kept apart because its header clashes with
// <termios.h>.

namespace serial {

// Sets input and output rate of the terminal to `rate` bits per second, leaving every
// other setting as it is. False (errno set) when the terminal refuses.
bool SetAnyLineRate(int fd, int rate);

// The output rate the terminal is set to (for a pty master, its slave's), or -1 (errno set).
int LineRateOf(int fd);

}  // namespace serial
