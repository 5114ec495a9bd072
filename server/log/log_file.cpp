#include "log/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log_text.h"
#include "platform/registry.h"
#include "velt/log_file_open.h"

CLogFile theLog;
CLock logLock;

namespace {

// Longest text of one line, as the formatting routine cuts it.
const size_t kMaxText = CLogFile::kMaxLineText;
// Longest path, its NUL included.
const size_t kMaxPath = 260;

// Writes every byte of the parts, going on after a partial write.
bool WriteAllParts(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t done = static_cast<size_t>(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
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

int OpenForAppend(const char* path, std::string* reason) {
    // A symbolic link put in the log's place must not redirect the server's writes, and a
    // FIFO must not hold up the open (every thread waits for the log's lock meanwhile).
    int fd = OpenLogFileForAppend(path, false, reason);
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
    reopen = true;
}

void CLogFile::SetClock(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(logLock.Mutex());
    clock = now ? std::move(now) : std::function<Clock::time_point()>(Clock::now);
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
    size_t full = static_cast<size_t>(n);
    // The format's own line end (the text ends with the same bytes).
    size_t breaks = logtext::TrailingLineBreaks(format, strlen(format));
    Line line = WithoutLineEnd(text, std::min(full, static_cast<size_t>(kMaxText)), full, breaks);
    Write(&line, 1);
}

void CLogFile::WriteText(const char* text) {
    if (!text) text = "";
    size_t full = strlen(text);
    Line line = WithoutLineEnd(text, std::min(full, static_cast<size_t>(kMaxText)), full,
                               logtext::TrailingLineBreaks(text, full));
    Write(&line, 1);
}

CLogFile::Line CLogFile::WithoutLineEnd(const char* text, size_t length, size_t fullLength,
                                        size_t breaks) {
    // The bytes from fullLength - breaks on are the line end, whether the cut kept them or not.
    return {"", 0, text, std::min(length, fullLength - std::min(breaks, fullLength))};
}

CLogFile::Line CLogFile::Prefixed(const char* prefix, const char* text, size_t length) {
    if (!prefix) prefix = "";
    if (!text) text = "";
    size_t p = strnlen(prefix, kMaxText);
    return {prefix, p, text, strnlen(text, std::min(length, kMaxText - p))};
}

void CLogFile::Escape(Line* lines, size_t count, std::vector<std::string>& store) {
    for (size_t i = 0; i < count; ++i) {
        size_t at = logtext::FirstEscaped(lines[i].text, lines[i].length);
        if (at == lines[i].length) continue;
        // Room for all at once: a string kept in the vector must not move (a short one keeps
        // its bytes inside itself).
        if (store.empty()) store.reserve(count);
        store.emplace_back(lines[i].text, at);
        logtext::AppendEscaped(store.back(), lines[i].text + at, lines[i].length - at);
        lines[i].text = store.back().data();
        lines[i].length = store.back().size();
    }
}

void CLogFile::WritePrefixed(const char* prefix, const char* text) {
    Entry entry{prefix, text};
    WriteLines(&entry, 1);
}

void CLogFile::WriteLines(const Entry* entries, size_t count) {
    Line lines[kMaxLinesPerWrite];
    if (count > kMaxLinesPerWrite) count = kMaxLinesPerWrite;
    for (size_t i = 0; i < count; ++i)
        lines[i] = Prefixed(entries[i].prefix, entries[i].text, entries[i].length);
    Write(lines, count);
}

void LogRegistryFaults() {
    reg::SetErrorSink([](const std::string& message) {
        fprintf(stderr, "%s\n", message.c_str());
        theLog.WriteText(message.c_str());
    });
}

CLogFile::~CLogFile() {
    // Nothing writes any more (and logLock may be gone already at exit).
    CloseFile();
}

int CLogFile::OpenFile(const char* file, std::string& report) {
    // The file stays open from line to line while it is still the one at the path: one
    // that was deleted, renamed or replaced is closed and the path opened (created) anew.
    // Whether it still is, is looked at once per interval, not for every line.
    Clock::time_point now = clock();
    bool forced = reopen.exchange(false);
    if (forced) failureReported = false;  // a path set anew is reported anew
    if (openFd >= 0 && file == openPath && !forced) {
        if (now - checkedAt < kPathCheckInterval) return openFd;
        struct stat atPath;
        if (lstat(file, &atPath) == 0 && atPath.st_dev == openDev && atPath.st_ino == openIno) {
            checkedAt = now;
            return openFd;
        }
    }
    CloseFile();
    std::string why;
    int fd = OpenForAppend(file, &why);
    struct stat opened;
    if (fd >= 0 && fstat(fd, &opened) != 0) {
        why = strerror(errno);
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (!failureReported) {
            failureReported = true;
            report = "Trace log " + logtext::Escaped(file, strlen(file)) + " not written: " + why +
                     "; its lines are lost";
        }
        return -1;
    }
    openFd = fd;
    openPath = file;
    openDev = opened.st_dev;
    openIno = opened.st_ino;
    checkedAt = now;
    return openFd;
}

size_t CLogFile::Header(char* header, const char* tagText) {
    // "dd-mm-yyyy hh:mm:ss." changes once a second: formatted then, not for every line.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != stampSecond) {
        tm local;
        localtime_r(&now.tv_sec, &local);
        int n = snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d.", local.tm_mday,
                         local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min,
                         local.tm_sec);
        stampLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof stamp - 1);
        stampSecond = now.tv_sec;
    }
    size_t h = stampLength;
    memcpy(header, stamp, h);
    int ms = static_cast<int>(now.tv_nsec / 1000000);
    header[h++] = static_cast<char>('0' + ms / 100);
    header[h++] = static_cast<char>('0' + ms / 10 % 10);
    header[h++] = static_cast<char>('0' + ms % 10);
    header[h++] = ' ';
    header[h++] = '[';
    // The tag right-aligned in six columns, cut at six characters.
    size_t tagLength = strnlen(tagText, 6);
    for (size_t i = tagLength; i < 6; ++i) header[h++] = ' ';
    memcpy(header + h, tagText, tagLength);
    h += tagLength;
    header[h++] = ']';
    header[h++] = '>';
    return h;
}

void CLogFile::CloseFile() {
    if (openFd >= 0) close(openFd);
    openFd = -1;
    openPath.clear();
}

bool CLogFile::Target(char* file, char* tagText, bool& toStderr) const {
    std::lock_guard<std::mutex> lock(fieldLock);
    memcpy(file, path, sizeof path);
    memcpy(tagText, tag, sizeof tag);
    toStderr = echo;
    return file[0] || toStderr;
}

void CLogFile::Write(Line* lines, size_t count) {
    char file[sizeof path];
    char tagCopy[sizeof tag];
    bool toStderr;
    if (!Target(file, tagCopy, toStderr)) return;
    std::vector<std::string> escaped;  // empty (no allocation) for the common text
    Escape(lines, count, escaped);
    std::string report;
    {
        std::lock_guard<std::mutex> lock(logLock.Mutex());
        report = WriteLocked(file, tagCopy, toStderr, lines, count);
    }
    if (!report.empty()) Report(report);
}

void CLogFile::Report(const std::string& report) {
    ReportLogFileProblem(report);
}

void CLogFile::Defer(const char* prefix, std::string* texts, size_t count) {
    char file[sizeof path];
    char tagCopy[sizeof tag];
    bool toStderr;
    if (!Target(file, tagCopy, toStderr)) return;
    count = std::min(count, kMaxLinesPerWrite);
    // Cut and escaped before the lock is taken; a text with nothing to escape is kept.
    for (size_t i = 0; i < count; ++i) {
        Line line = Prefixed(prefix, texts[i].c_str());
        if (logtext::FirstEscaped(line.text, line.length) < line.length)
            texts[i] = logtext::Escaped(line.text, line.length);
        else
            texts[i].resize(line.length);
    }
    std::string report;
    {
        std::lock_guard<std::mutex> lock(logLock.Mutex());
        if (deferred.size() + count > kMaxLinesPerWrite)
            report = WriteLocked(file, tagCopy, toStderr, nullptr, 0);
        char header[64];
        size_t h = Header(header, tagCopy);
        for (size_t i = 0; i < count; ++i) {
            deferred.emplace_back();
            DeferredLine& line = deferred.back();
            memcpy(line.header, header, h);
            line.headerLength = h;
            line.prefix = prefix ? prefix : "";
            line.prefixLength = strnlen(line.prefix, kMaxText);
            line.length = texts[i].size();
            line.text = std::move(texts[i]);
        }
        deferredCount.store(deferred.size(), std::memory_order_relaxed);
    }
    if (!report.empty()) Report(report);
}

void CLogFile::WriteDeferred() {
    if (deferredCount.load(std::memory_order_relaxed) == 0) return;
    char file[sizeof path];
    char tagCopy[sizeof tag];
    bool toStderr;
    bool on = Target(file, tagCopy, toStderr);
    std::string report;
    {
        std::lock_guard<std::mutex> lock(logLock.Mutex());
        if (on)
            report = WriteLocked(file, tagCopy, toStderr, nullptr, 0);
        else
            deferred.clear();  // logging was turned off meanwhile
        deferredCount.store(deferred.size(), std::memory_order_relaxed);
    }
    if (!report.empty()) Report(report);
}

std::string CLogFile::WriteLocked(const char* file, const char* tagText, bool toStderr,
                                  const Line* lines, size_t count) {
    std::string report;
    size_t waiting = deferred.size();
    if (waiting == 0 && count == 0) return report;
    // The deferred lines first, then the new ones: lines the same as written one by one.
    Line all[2 * kMaxLinesPerWrite];
    const char* headers[2 * kMaxLinesPerWrite];
    size_t headerLengths[2 * kMaxLinesPerWrite];
    size_t total = 0;
    for (DeferredLine& d : deferred) {
        all[total] = {d.prefix, d.prefixLength, d.text.data(), d.length};
        headers[total] = d.header;
        headerLengths[total++] = d.headerLength;
    }
    char header[64];
    size_t h = count > 0 ? Header(header, tagText) : 0;
    for (size_t i = 0; i < count; ++i) {
        all[total] = lines[i];
        headers[total] = header;
        headerLengths[total++] = h;
    }
    int fd = file[0] ? OpenFile(file, report) : -1;
    if (fd >= 0) {
        // Every line in one call: each with its header, its text and the line end.
        iovec parts[4 * 2 * kMaxLinesPerWrite];
        int used = 0;
        for (size_t i = 0; i < total; ++i) {
            parts[used++] = {const_cast<char*>(headers[i]), headerLengths[i]};
            if (all[i].prefixLength > 0)
                parts[used++] = {const_cast<char*>(all[i].prefix), all[i].prefixLength};
            parts[used++] = {const_cast<char*>(all[i].text), all[i].length};
            parts[used++] = {const_cast<char*>("\r\n"), 2};
        }
        if (WriteAllParts(fd, parts, used)) {
            failureReported = false;
        } else {
            if (!failureReported) {
                failureReported = true;
                report = "Trace log " + logtext::Escaped(file, strlen(file)) +
                         " cannot be written: " + strerror(errno) + "; its lines are lost";
            }
            CloseFile();
        }
    }
    // A file that cannot be opened loses the lines; the next one tries again.
    if (toStderr) {
        for (size_t i = 0; i < total; ++i) {
            fwrite(headers[i], 1, headerLengths[i], stderr);
            fwrite(all[i].prefix, 1, all[i].prefixLength, stderr);
            fwrite(all[i].text, 1, all[i].length, stderr);
            fputc('\n', stderr);
        }
    }
    deferred.clear();
    deferredCount.store(0, std::memory_order_relaxed);
    return report;
}
