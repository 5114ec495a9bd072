/*
 * Keeps an appended text log that its owner can do without: if the file cannot be opened, lines
 * are dropped and the failure is reported only when the shared notice asks for it.
 */
#include "connect_log.h"

#include <unistd.h>

#include <cstdarg>

namespace encodix {

ConnectLog::ConnectLog(const char* name, LogFileNotice& onceNotice, Report reportFailure)
    : path(name ? name : ""), notice(onceNotice), report(std::move(reportFailure)) {
    Open();
}

ConnectLog::~ConnectLog() {
    Close();
}

void ConnectLog::Open() {
    if (path.empty()) return;
    std::string reason;
    const int fd = OpenLogFileForAppend(path.c_str(), false, &reason);
    if (fd >= 0) file = fdopen(fd, "a");
    if (file) {
        notice.Opened();
        return;
    }
    // Here fdopen failed and no stream owns the descriptor, so it is closed by hand.
    if (fd >= 0) {
        reason = "cannot be opened for writing";
        close(fd);
    }
    if (notice.Failed() && report) report("log file " + path + " not written: " + reason);
}

void ConnectLog::Line(const char* format, ...) {
    if (!file) return;
    va_list args;
    va_start(args, format);
    vfprintf(file, format, args);
    va_end(args);
}

void ConnectLog::Reopen() {
    Close();
    Open();
}

void ConnectLog::Close() {
    if (file) fclose(file);
    // Cleared so that Line and a second Close find no file.
    file = nullptr;
}

}  // namespace encodix
