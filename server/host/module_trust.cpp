#include "host/module_trust.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "log/log_file.h"
#include "platform/elf_needed.h"
#include "platform/library_search.h"
#include "platform/trusted_path.h"

namespace {

std::atomic<bool> required{false};

const char kWhy[] =
    "The service runs as root: a module it loads, and every folder above it, must be owned "
    "by root and writable by root alone.";

std::mutex reportedLock;
std::set<std::string> reported;

}  // namespace

void RequireTrustedModules() {
    required.store(true);
}

bool TrustedModulesRequired() {
    return required.load();
}

std::string PluginFile(const std::string& libraryPath, const std::string& folder) {
    std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    if (libraryPath.find('/') != std::string::npos) {
        return libraryPath[0] == '/' ? libraryPath : base + libraryPath;
    }
    if (!libraryPath.empty() && access((base + libraryPath).c_str(), F_OK) == 0) {
        return base + libraryPath;
    }
    return FindSystemLibrary(libraryPath);
}

namespace {

std::string FileRefusal(const std::string& file) {
    // A file that is missing yet, in folders root alone can write, is no danger: its load
    // fails as for any missing library.
    std::string why = UntrustedReason(file, TrustedKind::FileOrMissing);
    if (why.empty() || why.compare(0, file.size() + 2, file + ": ") == 0) return why;
    return file + ": " + why;
}

// The file the linker takes for a library the object needs: from the object's run path,
// else as the system's search finds it; "" when there is none (its load then fails).
std::string NeededFile(const std::string& name, const ElfNeeded& object) {
    if (name.find('/') != std::string::npos) return name;
    for (const std::string& folder : object.runPath) {
        std::string file = folder + "/" + name;
        if (access(file.c_str(), F_OK) == 0) return file;
    }
    return FindSystemLibrary(name);
}

// The file, then each library it needs, and theirs in turn, each once.
std::string TreeRefusal(const std::string& file, std::set<std::string>* seen) {
    if (!seen->insert(file).second) return "";
    std::string why = FileRefusal(file);
    ElfNeeded needed;
    if (!why.empty() || !ReadElfNeeded(file, &needed)) return why;
    for (const std::string& name : needed.libraries) {
        std::string library = NeededFile(name, needed);
        if (!library.empty() && !(why = TreeRefusal(library, seen)).empty()) return why;
    }
    return "";
}

}  // namespace

std::string ModuleRefusal(const std::string& file) {
    std::set<std::string> seen;
    return TreeRefusal(file, &seen);
}

void ReportModuleRefusal(const std::string& what, const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(reportedLock);
        if (!reported.insert(what + "\n" + reason).second) return;
    }
    std::string line = what + " not loaded: " + reason + ". " + kWhy;
    theLog.WriteLine("%s", line.c_str());
    syslog(LOG_DAEMON | LOG_ERR, "%s", line.c_str());
}

extern "C" int CheckPluginModule(const char* path, char* reason, int size) {
    std::string refusal = ModuleRefusal(path ? path : "");
    if (refusal.empty()) return 1;
    ReportModuleRefusal("Module", refusal);
    if (reason && size > 0) {
        size_t n = std::min(refusal.size(), static_cast<size_t>(size) - 1);
        memcpy(reason, refusal.data(), n);
        reason[n] = 0;
    }
    return 0;
}
