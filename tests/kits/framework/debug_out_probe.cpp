// Writes its arguments through the debug sink, so a test can run it with a chosen
// VELT_DEBUG_OUTPUT: an argument "F:text" goes through DebugOutF("%s|%d", text, length),
// any other argument through DebugOut. The system log is replaced by this program's own
// syslog, which prints "priority<TAB>message" on standard output: the sink's call is
// seen as it is made.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "debug_out.h"

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printf("%d\t", priority);
    vprintf(format, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "F:", 2) == 0) {
            DebugOutF("%s|%d", argv[i] + 2, static_cast<int>(strlen(argv[i] + 2)));
        } else {
            DebugOut(argv[i]);
        }
    }
    return 0;
}
