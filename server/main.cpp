// veltdriver: the device server. "-d" runs it in the foreground until SIGINT or SIGTERM;
// "-v", "-i [home]", "-u" and "-log" are the maintenance commands; otherwise it runs as the
// systemd service "VELTDriver".
#include <malloc.h>

#include "app/server_app.h"
#include "console/console_thread.h"
#include "service/control_signals.h"
#ifdef VELT_HAVE_DIALOG_CONSOLE
#include "console/qt/run_dialog.h"
#endif

int main(int argc, char** argv) {
    // Buffers of 1 MiB and more (a peer's message reaching its bound, large replies) are
    // mapped on their own and go back to the system when freed; otherwise the allocator
    // raises this bound as it goes and a burst of long messages leaves the heap fragmented
    // and the resident size high long after. (Lower bounds would map the parser's own
    // per-message buffers too, at a cost on every message.)
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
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
