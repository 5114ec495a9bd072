#pragma once
// A file that belongs to another user, for tests of what the server (root, as a service)
// refuses to write into.
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

// The user "nobody" (65534 where it has no entry).
inline uid_t NobodyUid() {
    const passwd* entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// Writes the text into a new file at path, mode 0644, and gives it to "nobody". False, with
// the reason in *why, when that cannot be done (only root may give a file away).
inline bool MakeForeignFile(const std::string& path, const std::string& text, std::string* why) {
    if (geteuid() == NobodyUid()) {
        *why = "the tests run as nobody";
        return false;
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            *why = "cannot write " + path;
            return false;
        }
    }
    if (chmod(path.c_str(), 0644) != 0 ||
        chown(path.c_str(), NobodyUid(), static_cast<gid_t>(-1)) != 0) {
        *why = errno == EPERM ? "only root can give a file to another user"
                              : "cannot give " + path + " to nobody";
        return false;
    }
    return true;
}
