#include "connect_log.h"

#include <cstdarg>

namespace encodix {

ConnectLog::ConnectLog(const char* name) : path(name ? name : "") {
    if (!path.empty()) file = fopen(path.c_str(), "ae");
}

ConnectLog::~ConnectLog() {
    Close();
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
    if (!path.empty()) file = fopen(path.c_str(), "ae");
}

void ConnectLog::Close() {
    if (file) fclose(file);
    file = nullptr;
}

}  // namespace encodix
