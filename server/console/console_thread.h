#pragma once
// Puts the test console on the console thread: the dialog when a display is there and the
// program has one, else the terminal face on the standard input and output. Either way the
// console ends when the server stops, and closing it stops the server (the console thread
// calls Salir when its procedure returns).
#include <functional>

// Shows the dialog until it is closed, or until stopFd becomes readable. port gives the
// port to connect to.
using DialogProcedure = void (*)(const std::function<int()>& port, int stopFd);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool HasDisplay();

// The port the console connects to: the configured one, or the one the listener was bound
// to when the system picked it (configured 0).
int ConsolePort(int configured);

// What the debug mode prints on standard error when a display is there but the program was
// built without the dialog.
extern const char* const kNoDialogText;

// Installs the console procedure of the console thread; dialog may be nullptr (the program
// was built without it).
void InstallTestConsole(DialogProcedure dialog);
