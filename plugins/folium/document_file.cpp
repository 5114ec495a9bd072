/*
 * Opens a regular file, notes its size and reads it into the caller's buffer. Open closes any
 * earlier file first, so one object can serve several files in turn.
 */
#include "document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace folium {

DocumentFile::~DocumentFile() {
    Close();
}

bool DocumentFile::Open(const std::string& path) {
    Close();
    // O_NONBLOCK keeps a FIFO from blocking the open; O_NOFOLLOW refuses symbolic links.
    int f = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f < 0) return false;
    struct stat st;
    // Checked on the descriptor rather than the path, so the answer concerns the very file that
    // was opened.
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        close(f);
        return false;
    }
    fd = f;
    size = static_cast<size_t>(st.st_size);
    return true;
}

bool DocumentFile::ReadAll(char* buffer, size_t length) {
    if (fd < 0) return false;
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it shrank after Open noted its
        // size.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void DocumentFile::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    size = 0;
}

}  // namespace folium
