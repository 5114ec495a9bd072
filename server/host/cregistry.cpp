#include "host/cregistry.h"

CRegistry::CRegistry(const char* keyPath) : key(keyPath ? keyPath : "") {}
CRegistry::~CRegistry() = default;
bool CRegistry::Open() {
    return false;
}
bool CRegistry::ReadInt(const char*, int*) {
    return false;
}
bool CRegistry::ReadString(const char*, char*) {
    return false;
}
bool CRegistry::ReadString(const char*, std::string*) {
    return false;
}
bool CRegistry::ReadBool(const char*, bool*) {
    return false;
}
bool CRegistry::WriteInt(const char*, int) {
    return false;
}
bool CRegistry::WriteString(const char*, const char*) {
    return false;
}
bool CRegistry::WriteBool(const char*, bool) {
    return false;
}
