#include "platform/trusted_path.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace {

// The longest chain of symbolic links followed, as the system allows.
const int kMaxLinks = 40;

struct Trust {
    std::mutex lock;
    uid_t owner = 0;
    std::string folder;  // tests only: taken as trusted with the folders above it
};

Trust& TheTrust() {
    static Trust trust;
    return trust;
}

// The names of a path, in order ("" and "." left out).
std::deque<std::string> PathNames(const std::string& path) {
    std::deque<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(name);
        start = end + 1;
    }
    return names;
}

std::string ParentOfPath(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// True when the path is the trusted folder or lies above it.
bool TakenAsTrusted(const std::string& path, const std::string& trusted) {
    if (trusted.empty()) return false;
    if (path == "/" || path == trusted) return true;
    return trusted.compare(0, path.size() + 1, path + "/") == 0;
}

// One entry met on the way: its owner, and its write bits (a link's own bits mean nothing:
// whoever may write its folder may replace it, and the folder is checked).
std::string EntryReason(const std::string& path, const struct stat& st, uid_t owner) {
    if (st.st_uid != owner) {
        return path + ": owned by uid " + std::to_string(st.st_uid) + ", not by root";
    }
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return path + ": writable by users other than root";
    }
    return "";
}

bool MayBeMissing(TrustedKind kind) {
    return kind == TrustedKind::FileOrMissing || kind == TrustedKind::FolderOrMissing;
}

std::string KindReason(const std::string& path, const struct stat& st, TrustedKind kind) {
    bool folder = kind == TrustedKind::Folder || kind == TrustedKind::FolderOrMissing;
    if (folder && !S_ISDIR(st.st_mode)) return path + ": not a folder";
    if (!folder && !S_ISREG(st.st_mode)) return path + ": not a regular file";
    return "";
}

}  // namespace

std::string UntrustedReason(const std::string& path, TrustedKind kind) {
    uid_t owner;
    std::string trusted;
    {
        Trust& t = TheTrust();
        std::lock_guard<std::mutex> lock(t.lock);
        owner = t.owner;
        trusted = t.folder;
    }
    if (path.empty() || path[0] != '/') return path + ": not an absolute path";

    struct stat st;
    std::string at = "/";  // the folder reached so far, without links
    if (lstat(at.c_str(), &st) != 0) return "/: " + std::string(strerror(errno));
    if (!TakenAsTrusted(at, trusted)) {
        std::string reason = EntryReason(at, st, owner);
        if (!reason.empty()) return reason;
    }
    std::deque<std::string> names = PathNames(path);
    int links = 0;
    while (!names.empty()) {
        std::string name = names.front();
        names.pop_front();
        if (!S_ISDIR(st.st_mode)) return at + ": not a folder";
        if (name == "..") {
            at = ParentOfPath(at);
            if (lstat(at.c_str(), &st) != 0) return at + ": " + strerror(errno);
            continue;
        }
        std::string next = JoinPath(at, name);
        if (lstat(next.c_str(), &st) != 0) {
            int err = errno;
            // What is missing yet is made later by root, in a folder that root alone writes.
            if (err == ENOENT && MayBeMissing(kind)) return "";
            return next + ": " + strerror(err);
        }
        if (!TakenAsTrusted(next, trusted)) {
            std::string reason = EntryReason(next, st, owner);
            if (!reason.empty()) return reason;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) return path + ": too many symbolic links";
            char target[4096];
            ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0) return next + ": " + strerror(n < 0 ? errno : ENOENT);
            std::string text(target, static_cast<size_t>(n));
            std::deque<std::string> more = PathNames(text);
            names.insert(names.begin(), more.begin(), more.end());
            if (text[0] == '/') at = "/";
            // Go on from the folder that holds the link (checked already).
            if (lstat(at.c_str(), &st) != 0) return at + ": " + strerror(errno);
            continue;
        }
        at = next;
    }
    if (lstat(at.c_str(), &st) != 0) return at + ": " + strerror(errno);
    return KindReason(at, st, kind);
}

void SetTrustForTests(uid_t owner, const std::string& trustedFolder) {
    Trust& t = TheTrust();
    std::lock_guard<std::mutex> lock(t.lock);
    t.owner = owner;
    t.folder = trustedFolder;
    while (t.folder.size() > 1 && t.folder.back() == '/') t.folder.pop_back();
}
