#pragma once
// The test console without a display: one command per control of the dialog, read line by
// line from an input descriptor; the reply list is printed as it grows.
//
//   disco | request | register | unregister | release | keep
//   send N             free message N (0 to 9)
//   write-card 0,3,5   card-writing test with the dummy templates of those fingers
//   fingerprints       template file upload
//   device N           device id
//   clear              clears the screen (on a terminal)
//   help               the commands and the free messages
//   quit               closes the console
#include <cstdio>

#include "console/server_console.h"

// How the terminal face ended.
enum class TerminalEnd {
    Quit,     // "quit", or end of input on a terminal: the console was closed
    Stopped,  // the stop descriptor became readable
};

// Runs the terminal face until it is closed or stopFd becomes readable. When the input is
// not a terminal, its end only stops the reading: the face runs on until stopped.
TerminalEnd RunTerminalConsole(const ServerConsole::PortSource& port, int inFd, FILE* out,
                               int stopFd);
