#include "platform/registry.h"

#include <cstdlib>

namespace reg {

namespace {
std::string overridePath;
}

std::string RegistryPath() {
    if (!overridePath.empty()) return overridePath;
    const char* env = getenv("VELT_REGISTRY");
    return env && *env ? env : "/etc/veltdriver/registry.reg";
}
void SetRegistryPath(const std::string& path) {
    overridePath = path;
}
void SetErrorSink(std::function<void(const std::string&)>) {}
bool KeyExists(const std::string&) {
    return false;
}
bool CreateKey(const std::string&) {
    return false;
}
bool DeleteKey(const std::string&) {
    return false;
}
std::vector<std::string> SubKeys(const std::string&) {
    return {};
}
std::vector<std::string> ValueNames(const std::string&) {
    return {};
}
bool GetValue(const std::string&, const char*, Value*) {
    return false;
}
bool GetString(const std::string&, const char*, std::string*) {
    return false;
}
bool GetDword(const std::string&, const char*, uint32_t*) {
    return false;
}
bool GetInt(const std::string&, const char*, int*) {
    return false;
}
bool SetString(const std::string&, const char*, const std::string&) {
    return false;
}
bool SetDword(const std::string&, const char*, uint32_t) {
    return false;
}
bool DeleteValue(const std::string&, const char*) {
    return false;
}
struct KeyWatch::State {};
KeyWatch::KeyWatch(const std::string&, bool, Filter) {}
KeyWatch::~KeyWatch() = default;
void KeyWatch::Rearm() {
    event.Reset();
}

}  // namespace reg
