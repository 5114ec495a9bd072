/*
 * Chooses the face of the test console when the console thread runs the installed procedure, and
 * gives either face the same port function and stop descriptor.
 */
#include "console/console_thread.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "console/terminal_console.h"
#include "core/server_threads.h"
#include "core/sockets.h"

namespace {

// A variable that is set but empty counts as not set.
bool Named(const char* variable) {
    const char* value = getenv(variable);
    return value && *value;
}

}  // namespace

const char* const kNoDialogText =
    "The test console's dialog is not built (VELT_QT_CONSOLE off, or no Qt 5 at build time): "
    "the console reads its commands from the standard input";

bool HasDisplay() {
    return Named("DISPLAY") || Named("WAYLAND_DISPLAY");
}

int ConsolePort(int configured) {
    if (configured > 0) return configured;
    // The listener's socket is -1 while there is none; the configured value then goes back, and
    // the caller finds no usable port.
    int listening = sockServer.load();
    return listening == -1 ? configured : LocalPort(listening);
}

void InstallTestConsole(DialogProcedure dialog) {
    SetConsoleProcedure([dialog](int configured) {
        // A function rather than a number, so the port is looked up when it is needed, by which
        // time the listener may have been bound.
        auto port = [configured] { return ConsolePort(configured); };
        if (dialog && HasDisplay()) {
            dialog(port, hStopEvent.Fd());
            return;
        }
        if (HasDisplay()) {
            fprintf(stderr, "%s\n", kNoDialogText);
            fflush(stderr);
        }
        RunTerminalConsole(port, STDIN_FILENO, stdout, hStopEvent.Fd());
    });
}
