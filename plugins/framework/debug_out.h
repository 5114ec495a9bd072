#pragma once
// The debugger output of a plug-in: diagnostic texts, by convention beginning with the
// plug-in's name and two colons. It is off unless the environment variable
// VELT_DEBUG_OUTPUT names where the texts go:
//   "stderr"   the standard error stream,
//   "syslog"   the system log (facility user, priority debug),
//   otherwise  the path of a file, created (mode 0600) when missing and appended to, or
//              of a terminal. A symbolic link, a FIFO and any other device are refused
//              (velt/log_file_open.h): the texts are then lost, and the first one lost
//              since the file last opened is reported on standard error and in the
//              system log.
// The two words are compared without regard to case. The variable is read at the first
// text; each module that links the framework reads it for itself. Each text is written as
// it is, one text a line (a line feed is added when it does not end with one; the system
// log gets the text alone). Never pass keys, passwords or PINs.
#include <functional>
#include <string>

void DebugOut(const char* text);
// printf-style.
void DebugOutF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests: hook receives every text of this module (unchanged) besides the output chosen
// above, also while that is off. An empty hook removes it. The hook runs on the thread
// that writes the text, without any lock of the sink held.
void SetDebugOutHook(std::function<void(const std::string&)> hook);
