/*
 * Replaces a card file in one step by filling a temporary file and renaming it. The order matters:
 * the data is written, flushed and closed before the rename makes it visible under the target
 * name.
 */
#include "local_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace calamo {

namespace {

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so one is supplied for the caller's message.
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteLocalFile(const std::string& base, const std::string& target, const std::string& bytes,
                    const Date& today, std::string* error) {
    if (target.size() > kMaxLocalPath) {
        *error = "path too long";
        return false;
    }
    std::string temporary;
    int fd = createTempFile(base, today, &temporary, error);
    if (fd < 0) return false;

    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    // Read before close, which could overwrite errno; a later close failure does not replace this
    // first reason.
    if (!ok) *error = strerror(errno);
    if (close(fd) != 0 && ok) {
        ok = false;
        *error = strerror(errno);
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        *error = strerror(errno);
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

}  // namespace calamo
