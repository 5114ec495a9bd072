#include "host/cregistry.h"

#include <cstring>

#include "platform/registry.h"

CRegistry::CRegistry(const char* keyPath) : key(keyPath ? keyPath : "") {}

CRegistry::~CRegistry() = default;

// Opening a key creates it when it does not exist yet.
bool CRegistry::Open() {
    return reg::CreateKey(key);
}

bool CRegistry::ReadInt(const char* name, int* value) {
    return Open() && reg::GetInt(key, name, value);
}

bool CRegistry::ReadString(const char* name, std::string* text) {
    std::string value;
    if (!Open() || !reg::GetString(key, name, &value)) return false;
    if (value.size() + 1 > static_cast<size_t>(kMaxText)) return false;
    *text = value;
    return true;
}

bool CRegistry::ReadString(const char* name, char* text) {
    std::string value;
    if (!ReadString(name, &value)) return false;
    memcpy(text, value.c_str(), value.size() + 1);
    return true;
}

bool CRegistry::ReadBool(const char* name, bool* value) {
    // The 4-byte value read as ReadInt reads it (a short text converts from decimal, so "0"
    // is false), then tested against 0.
    int number = 0;
    if (!ReadInt(name, &number)) return false;
    *value = number != 0;
    return true;
}

bool CRegistry::WriteInt(const char* name, int value) {
    return Open() && reg::SetDword(key, name, static_cast<uint32_t>(value));
}

bool CRegistry::WriteString(const char* name, const char* text) {
    if (!Open()) return false;
    if (!text) return reg::DeleteValue(key, name);
    return reg::SetString(key, name, text);
}

bool CRegistry::WriteBool(const char* name, bool value) {
    return Open() && reg::SetDword(key, name, value ? 1u : 0u);
}
