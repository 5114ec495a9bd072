#pragma once
// What the tests of the installed program share: running a program to its end, and an
// installation of the build (`cmake --install`) into a prefix of its own.
#include <map>
#include <string>
#include <vector>

namespace install_support {

std::string ReadFile(const std::string& path);

// Runs a program (args[0], a full path) to its end, at most timeoutMs, with the environment
// changes; its standard output and error in *out and *err, kept meanwhile in files in the
// folder scratch. The exit status (128 + n after signal n), or -1 when it did not end in time
// (it is then killed).
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& scratch, std::string* out, std::string* err = nullptr,
               int timeoutMs = 120000);

// An installation of the build into a new folder below the given one, removed at the end.
// Installations of one build take turns (cmake --install writes its manifest into the build
// folder): tests that install share the resource lock "velt_install".
class Installation {
  public:
    explicit Installation(const std::string& below);
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // cmake --install of the build into the prefix; its output and errors in *output.
    bool Install(std::string* output);
    std::string Program() const;       // the installed veltdriver
    std::string PluginFolder() const;  // where the plug-ins are installed

    std::string prefix;
    std::string scratch;  // the outputs of the install
};

}  // namespace install_support
