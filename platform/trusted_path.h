#pragma once
// Whether a path is root's alone. The service runs as root and runs what its program, its
// home folder, its registry file, its ports folder and the modules it loads (plug-ins and
// makers' libraries) hold: each of them, and every folder above it, must be owned by root and
// writable by root alone, or a user who is not root could steer what runs as root. "-i"
// checks its paths with it, and the service every module before it loads it.
#include <sys/types.h>

#include <string>

enum class TrustedKind {
    Program,         // a regular file, which must exist (the program, or a module it loads)
    Folder,          // a folder, which must exist
    FileOrMissing,   // a regular file, or nothing yet (root creates it later)
    FolderOrMissing  // a folder, or nothing yet
};

// Walks the absolute path from "/" one name at a time, following symbolic links as the
// system does, and checks every folder passed through, every link followed and what the
// path names. "" when all of it is owned by root and writable by root alone; otherwise why
// not, e.g. "/srv/velt: writable by users other than root".
std::string UntrustedReason(const std::string& path, TrustedKind kind);

// Tests only: the owner taken for root, and a folder that the checks take as trusted
// together with the folders above it (what lies below it is checked). SetTrustForTests(0,
// "") restores the real checks.
void SetTrustForTests(uid_t owner, const std::string& trustedFolder);
