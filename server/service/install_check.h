#pragma once
// What "-i" checks before it writes anything. The service runs as root and loads what its
// program, its home folder, its registry file and its ports folder name: each of them, and
// every folder above it, must be owned by root and writable by root alone, or a user who is
// not root could steer what runs as root.
#include <sys/types.h>

#include <string>

enum class TrustedKind {
    Program,         // a regular file, which must exist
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
