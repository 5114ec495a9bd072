#include "temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace calamo {

namespace {

// Paths holding this text keep their left-overs.
const char kKeepMark[] = "TOLV$";
constexpr int kNumbers = 10000;

// The creation time of a file (its modification time where the file system keeps none),
// and whether it is a regular file; false when it cannot be looked at.
bool LookAt(const std::string& path, time_t* created, bool* regular) {
    struct statx st;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME,
              &st) != 0)
        return false;
    *regular = (st.stx_mask & STATX_TYPE) && S_ISREG(st.stx_mode);
    *created = (st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec;
    return true;
}

// Created readable by its owner alone, then given kCardFileMode whatever the umask: card
// files hold fingerprint templates, which no other user may read.
int CreateNew(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || fchmod(fd, kCardFileMode) == 0) return fd;
    const int error = errno;
    close(fd);
    unlink(path.c_str());
    errno = error;
    return -1;
}

}  // namespace

Date DateOf(time_t t) {
    struct tm parts;
    memset(&parts, 0, sizeof parts);
    gmtime_r(&t, &parts);
    return Date{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

int AgeInDays(const Date& created, const Date& now) {
    return (now.year - created.year) * 365 + (now.month - created.month) * 30 +
           (now.day - created.day);
}

int createTempFile(const std::string& base, const Date& today, std::string* name,
                   std::string* error) {
    // "0000.TMP" adds eight characters.
    if (base.size() + 8 > kMaxLocalPath) {
        *error = "path too long";
        return -1;
    }
    const bool keepLeftOvers = base.find(kKeepMark) != std::string::npos;
    for (int number = 0; number < kNumbers; ++number) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%04d.TMP", number);
        const std::string candidate = base + suffix;
        int fd = CreateNew(candidate);
        int failure = fd < 0 ? errno : 0;
        if (failure == EEXIST && !keepLeftOvers) {
            time_t created = 0;
            bool regular = false;
            if (LookAt(candidate, &created, &regular) && regular &&
                AgeInDays(DateOf(created), today) >= kLeftOverDays &&
                unlink(candidate.c_str()) == 0) {
                fd = CreateNew(candidate);
                failure = fd < 0 ? errno : 0;
            }
        }
        if (fd >= 0) {
            *name = candidate;
            return fd;
        }
        // Only a taken name moves on to the next number; anything else fails at once.
        if (failure != EEXIST) {
            *error = strerror(failure);
            return -1;
        }
    }
    *error = "no free temporary name";
    return -1;
}

}  // namespace calamo
