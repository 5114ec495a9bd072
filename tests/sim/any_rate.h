#pragma once
// Sets a line rate the way a serial layer sets one that has no Bnnn constant (termios2 with
// BOTHER, kept apart from <termios.h>). False when the request fails.
bool SetAnyLineRate(int fd, unsigned rate);
