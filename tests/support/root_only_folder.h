#pragma once
// A new folder that the service's module check takes as root's alone (owned by root, no
// folder above it writable by anyone else), for copies of modules that the service run as
// root is to load. Removed with everything in it at the end.
#include <string>
#include <vector>

namespace velt_e2e {

class RootOnlyFolder {
  public:
    // Made below the first of the candidate folders that passes the check: the ones given,
    // then the system's own (/run, /var/lib, /var/cache, /opt, /srv). A test may run in a
    // fresh clone anywhere, below /tmp too (writable by everyone), so its build folder may
    // not pass.
    explicit RootOnlyFolder(const std::vector<std::string>& preferred = {});
    ~RootOnlyFolder();
    RootOnlyFolder(const RootOnlyFolder&) = delete;
    RootOnlyFolder& operator=(const RootOnlyFolder&) = delete;

    // "" when none could be made (the program is not root, or no candidate passes), with
    // the reason in Why().
    const std::string& Path() const { return path; }
    const std::string& Why() const { return why; }

    // Copies the file into the folder (mode 0755, owned by root); its new path, "" on failure.
    std::string Copy(const std::string& file) const;

  private:
    std::string path;
    std::string why;
};

}  // namespace velt_e2e
