#pragma once
// Opening a file that the server or a plug-in appends log lines to. The service runs as
// root and the path comes from its settings, so the open is guarded:
//   - a symbolic link at the path is refused, never followed;
//   - the open never waits (a FIFO without a reader would hold the caller for ever);
//   - only a regular file is written, or a terminal where the caller allows one (the
//     operator's choice for diagnostic output); a FIFO, a socket, a folder and any other
//     device are refused, looked at before they are opened where they already exist;
//   - a regular file owned by a user other than the process's (effective) user is refused:
//     its owner could read the lines or have put it there to collect them;
//   - a file that is created gets mode 0600 (less under a stricter umask).
// Folders on the way to the file are resolved as usual.
#include <atomic>
#include <string>

// A descriptor open for appending (close-on-exec, not blocking, never the caller's
// controlling terminal), or -1 with the reason in *reason when given: "is a symbolic
// link", "is a FIFO", "is a socket", "is a folder", "is a device" ("is a device, not a
// terminal" where terminals are allowed), "is owned by another user", or the system's text
// for the error of the open.
int OpenLogFileForAppend(const char* path, bool allowTerminal, std::string* reason = nullptr);

// One line about a log file that is not written, to standard error and to the system log
// (facility user, priority warning).
void ReportLogFileProblem(const std::string& text);

// Keeps a failing log file from being reported once per line: the first failure is
// reported, the next ones only after the file has opened again in between. Safe to use
// from several threads.
class LogFileNotice {
  public:
    // A failure happened: true when it is to be reported.
    bool Failed() { return !reported.exchange(true); }
    // The file opened: the next failure is reported again.
    void Opened() { reported.store(false); }

  private:
    std::atomic<bool> reported{false};
};
