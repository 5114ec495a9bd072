/*
 * Makes a fresh folder in the first candidate that UntrustedReason has no objection to, fills it
 * through Copy and removes it in the destructor; an empty path means that none was made.
 */
#include "root_only_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/trusted_path.h"

namespace velt_e2e {

RootOnlyFolder::RootOnlyFolder(const std::vector<std::string>& preferred) {
    if (geteuid() != 0) {
        why = "not run as root";
        return;
    }
    std::vector<std::string> candidates = preferred;
    for (const char* system : {"/run", "/var/lib", "/var/cache", "/opt", "/srv"}) {
        candidates.push_back(system);
    }
    for (const std::string& candidate : candidates) {
        std::string reason = UntrustedReason(candidate, TrustedKind::Folder);
        if (!reason.empty()) {
            // The reasons are joined with "; ", so that a failure names what ruled out each
            // candidate; a success clears them.
            why += (why.empty() ? "" : "; ") + reason;
            continue;
        }
        std::string pattern = candidate + "/velt-root-only-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            why += (why.empty() ? "" : "; ") + candidate + ": no folder made";
            continue;
        }
        path = pattern;
        chmod(path.c_str(), 0755);  // others may read, as in a real installation
        why.clear();
        return;
    }
    why = "no folder is root's alone: " + why;
}

RootOnlyFolder::~RootOnlyFolder() {
    std::error_code ignored;
    // The error code keeps remove_all from throwing out of the destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string RootOnlyFolder::Copy(const std::string& file) const {
    if (path.empty()) return "";
    std::string copy = path + "/" + std::filesystem::path(file).filename().string();
    std::error_code error;
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing,
                               error);
    // The mode is set explicitly, because copy_file takes over the source's permissions.
    if (error || chmod(copy.c_str(), 0755) != 0) return "";
    return copy;
}

}  // namespace velt_e2e
