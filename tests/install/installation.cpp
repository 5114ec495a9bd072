/*
 * Runs programs as child processes with their output captured in files, and uses that to install
 * the build into a temporary prefix. The constructor makes two folders, one for the installed tree
 * and one for captured output; Install needs both, and the destructor removes them. The path
 * getters only join strings, so what they name exists only after a successful Install.
 */
#include "installation.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace install_support {

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& scratch, std::string* out, std::string* err, int timeoutMs) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Inherited entries that env overrides are dropped first, so no name appears twice.
        if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<std::string> argText = args;
    std::vector<char*> argv, envp;
    // These pointers refer into argText and envText, which must not change from here until execve.
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string outFile = scratch + "/run-out.txt", errFile = scratch + "/run-err.txt";
    int outFd = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int errFd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so signals blocked in the caller would stay blocked in
        // the program.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve fails; _exit skips the parent's exit handlers and buffered output
        // copied by fork.
        _exit(127);
    }
    close(outFd);
    close(errFd);
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
            // Exit code 3 gives 3; death by signal 9 gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    *out = ReadFile(outFile);
    if (err) *err = ReadFile(errFile);
    return status;
}

Installation::Installation(const std::string& below) {
    std::string pattern = below + "/velt-install-XXXXXX";
    // On failure prefix stays empty, which Install checks.
    if (mkdtemp(pattern.data())) prefix = pattern;
    char logs[] = "/tmp/velt-install-log-XXXXXX";
    if (mkdtemp(logs)) scratch = logs;
}

Installation::~Installation() {
    std::error_code ignored;
    if (!prefix.empty()) std::filesystem::remove_all(prefix, ignored);
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

bool Installation::Install(std::string* output) {
    if (prefix.empty() || scratch.empty()) {
        *output = "no folder for the installation";
        return false;
    }
    std::string errors;
    // RunProgram overwrites *output, so the errors are appended afterwards.
    bool done = RunProgram({VELT_CMAKE, "--install", VELT_BUILD_DIR, "--prefix", prefix}, {},
                           scratch, output, &errors) == 0;
    *output += errors;
    return done;
}

std::string Installation::Program() const {
    return prefix + "/" + VELT_INSTALL_BINDIR + "/veltdriver";
}

std::string Installation::PluginFolder() const {
    return prefix + "/" + VELT_INSTALL_PLUGINDIR;
}

}  // namespace install_support
