#include "velt/log_file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What a file of this kind is, for a refusal; nullptr when it may be written. terminal:
// the open file is a terminal.
const char* Refusal(mode_t mode, bool allowTerminal, bool terminal) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISSOCK(mode)) return "is a socket";
    if (S_ISDIR(mode)) return "is a folder";
    if (S_ISCHR(mode) && allowTerminal) return terminal ? nullptr : "is a device, not a terminal";
    return "is a device";
}

int Fail(std::string* reason, const char* text) {
    if (reason) *reason = text;
    return -1;
}

}  // namespace

int OpenLogFileForAppend(const char* path, bool allowTerminal, std::string* reason) {
    if (!path || !*path) return Fail(reason, "no path");
    // A file that exists is looked at first: a device is not even opened unless it may be
    // a terminal (opening some devices does something).
    struct stat before;
    if (lstat(path, &before) == 0 && !S_ISREG(before.st_mode) &&
        !(allowTerminal && S_ISCHR(before.st_mode)))
        return Fail(reason, Refusal(before.st_mode, allowTerminal, false));

    const int fd = open(
        path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        // Put in place since the look: say what is there now.
        struct stat now;
        if ((error == ELOOP || error == ENXIO || error == EISDIR) && lstat(path, &now) == 0) {
            if (const char* what = Refusal(now.st_mode, false, false)) return Fail(reason, what);
        }
        return Fail(reason, strerror(error));
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        const int error = errno;
        close(fd);
        return Fail(reason, strerror(error));
    }
    const bool terminal = S_ISCHR(opened.st_mode) && isatty(fd);
    if (const char* what = Refusal(opened.st_mode, allowTerminal, terminal)) {
        close(fd);
        return Fail(reason, what);
    }
    // A file of another user: whoever owns it reads what is written and may have made it
    // for that (the server runs as root). Only a file this user made, or makes now, is
    // written.
    if (S_ISREG(opened.st_mode) && opened.st_uid != geteuid()) {
        close(fd);
        return Fail(reason, "is owned by another user");
    }
    return fd;
}

void ReportLogFileProblem(const std::string& text) {
    fprintf(stderr, "%s\n", text.c_str());
    fflush(stderr);
    syslog(LOG_USER | LOG_WARNING, "%s", text.c_str());
}
