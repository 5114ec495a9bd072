#include "log/log_file.h"

CLock logLock;
CLogFile theLog;

void CLogFile::LoadFromRegistry(const char*) {}
void CLogFile::SetPath(const char*) {}
std::string CLogFile::Path() const {
    return "";
}
void CLogFile::SetTag(const char*) {}
void CLogFile::SetEchoStderr(bool) {}
void CLogFile::WriteLine(const char*, ...) {}
void CLogFile::WriteText(const char*) {}
void CLogFile::Write(const char*, size_t) {}
int OpenFileByMode(const char*, int, int) {
    return -1;
}
int OpenForAppend(const char*) {
    return -1;
}
