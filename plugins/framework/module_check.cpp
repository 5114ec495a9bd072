// The optional export through which a host that loads only modules root alone can change
// hands the plug-in its check, before init.
#include "module_check.h"

#include <atomic>

#include "export.h"
#include "velt/contract.h"

namespace {
std::atomic<ModuleCheckFunc> checkFunc{nullptr};
}  // namespace

VELT_EXPORT void registerModuleCheck(ModuleCheckFunc check) {
    checkFunc.store(check);
}

std::string ModuleCheckRefusal(const std::string& path) {
    ModuleCheckFunc check = checkFunc.load();
    if (!check) return "";
    char reason[1024] = {};
    if (check(path.c_str(), reason, sizeof reason)) return "";
    return reason[0] ? reason : path + ": refused by the host";
}
