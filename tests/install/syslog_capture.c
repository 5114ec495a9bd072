/* The system log of the installed server in the install test: preloaded into the program,
   it appends every syslog call to the file $VELT_SYSLOG_FILE as "<priority>\t<text>\n". */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void Capture(int priority, const char* format, va_list args) {
    const char* file = getenv("VELT_SYSLOG_FILE");
    if (!file || !format) return;
    char text[4096];
    int n = snprintf(text, sizeof text, "%d\t", priority);
    vsnprintf(text + n, sizeof text - (size_t)n, format, args);
    size_t length = strlen(text);
    if (length < sizeof text - 1) text[length++] = '\n';
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text, length) < 0) {
    }
    close(fd);
}

void vsyslog(int priority, const char* format, va_list args) {
    Capture(priority, format, args);
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}

/* What fortified callers call instead. */
void __vsyslog_chk(int priority, int flag, const char* format, va_list args) {
    (void)flag;
    Capture(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char* format, ...) {
    va_list args;
    (void)flag;
    va_start(args, format);
    Capture(priority, format, args);
    va_end(args);
}
