#include "log/log_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/registry.h"

CLogFile theLog;
CLock logLock;

namespace {

// Longest text of one line, as the formatting routine cuts it.
const int kMaxText = 1024;
// Longest path, its NUL included.
const size_t kMaxPath = 260;

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int OpenFileByMode(const char* path, int mode, int extraFlags) {
    int flags;
    switch (mode) {
        case 2:
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case 3:
            flags = O_RDONLY | extraFlags;
            break;
        case 4:
            flags = O_WRONLY | O_CREAT;
            break;
        default:
            return -1;
    }
    return open(path, flags | O_CLOEXEC, 0600);
}

int OpenForAppend(const char* path) {
    // A symbolic link put in the log's place must not redirect the server's writes.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) lseek(fd, 0, SEEK_END);
    return fd;
}

void CLogFile::LoadFromRegistry(const char* section) {
    std::string value;
    std::string key = std::string("SoftWare\\Velt\\") + (section ? section : "");
    bool found = reg::GetString(key, "logFile", &value);
    SetPath(found ? value.c_str() : nullptr);
}

void CLogFile::SetPath(const char* newPath) {
    std::lock_guard<std::mutex> lock(fieldLock);
    memset(path, 0, sizeof path);
    if (newPath && strlen(newPath) < kMaxPath) memcpy(path, newPath, strlen(newPath));
}

std::string CLogFile::Path() const {
    std::lock_guard<std::mutex> lock(fieldLock);
    return path;
}

void CLogFile::SetTag(const char* newTag) {
    std::lock_guard<std::mutex> lock(fieldLock);
    memset(tag, 0, sizeof tag);
    if (newTag) strncpy(tag, newTag, sizeof tag - 1);
}

void CLogFile::SetEchoStderr(bool on) {
    std::lock_guard<std::mutex> lock(fieldLock);
    echo = on;
}

void CLogFile::WriteLine(const char* format, ...) {
    {
        std::lock_guard<std::mutex> lock(fieldLock);
        if (!path[0] && !echo) return;
    }
    char text[kMaxText + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    Write(text, n > kMaxText ? kMaxText : static_cast<size_t>(n));
}

void CLogFile::WriteText(const char* text) {
    if (!text) text = "";
    Write(text, strnlen(text, kMaxText));
}

void LogRegistryFaults() {
    reg::SetErrorSink([](const std::string& message) {
        fprintf(stderr, "%s\n", message.c_str());
        theLog.WriteText(message.c_str());
    });
}

void CLogFile::Write(const char* text, size_t length) {
    std::string file;
    char tagCopy[sizeof tag];
    bool toStderr;
    {
        std::lock_guard<std::mutex> lock(fieldLock);
        file = path;
        memcpy(tagCopy, tag, sizeof tag);
        toStderr = echo;
    }
    if (file.empty() && !toStderr) return;

    std::lock_guard<std::mutex> lock(logLock.Mutex());
    int fd = -1;
    if (!file.empty()) {
        fd = OpenForAppend(file.c_str());
        if (fd < 0 && !toStderr) return;  // the line is lost; the next one tries again
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm local;
    localtime_r(&now.tv_sec, &local);
    char header[64];
    int h = snprintf(header, sizeof header, "%02d-%02d-%04d %02d:%02d:%02d.%03d [%6.6s]>",
                     local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                     local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), tagCopy);
    if (h < 0) h = 0;
    if (h >= static_cast<int>(sizeof header)) h = sizeof header - 1;
    if (fd >= 0) {
        if (WriteAll(fd, header, static_cast<size_t>(h)) && WriteAll(fd, text, length))
            WriteAll(fd, "\r\n", 2);
        close(fd);
    }
    if (toStderr) {
        fwrite(header, 1, static_cast<size_t>(h), stderr);
        fwrite(text, 1, length, stderr);
        fputc('\n', stderr);
    }
}
