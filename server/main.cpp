// veltdriver: the device server. "-d" runs it in the foreground until SIGINT or SIGTERM;
// "-v", "-i [home]", "-u" and "-log" are the maintenance commands; otherwise it runs as the
// systemd service "VELTDriver".
#include "app/server_app.h"
#include "console/console_thread.h"
#include "core/heap_release.h"
#include "service/control_signals.h"
#ifdef VELT_HAVE_DIALOG_CONSOLE
#include "console/qt/run_dialog.h"
#endif

int main(int argc, char** argv) {
    // Large buffers mapped on their own; freed memory given back only by the background
    // release after clients are dropped, never per message.
    SetHeapPolicy();
    // Before any thread exists, so every thread inherits the mask: control signals are
    // read by one thread, never delivered to a signal handler.
    BlockControlSignals();
    if (!theApp.InitInstance()) return 1;
#ifdef VELT_HAVE_DIALOG_CONSOLE
    InstallTestConsole(&RunServerDialog);
#else
    InstallTestConsole(nullptr);
#endif
    return theApp.Run(argc, argv);
}
