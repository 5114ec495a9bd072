#include "platform/library_search.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

const char kCacheFile[] = "/etc/ld.so.cache";
// The cache's current format: a header of 48 bytes (this text, then the number of entries),
// then entries of 24 bytes whose key (the file name) and value (the path) are offsets from
// the header's start, followed by the file's flags, an unused word and its processor
// features. An older format may come first in the file.
const char kCacheMagic[] = "glibc-ld.so.cache1.1";
const size_t kCacheHeader = 48;
const size_t kCacheEntry = 24;

// Class and machine of an ELF file's header; false when it is none.
bool ElfKind(const char* path, unsigned char* elfClass, uint16_t* machine) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[20];
    bool ok =
        read(fd, header, sizeof header) == static_cast<ssize_t>(sizeof header) && memcmp(header,
                                                                                         "\x7f"
                                                                                         "ELF",
                                                                                         4) == 0;
    close(fd);
    if (!ok) return false;
    *elfClass = header[4];
    memcpy(machine, header + 18, sizeof *machine);
    return true;
}

// A shared object the program itself could load (the linker passes over the others).
bool OfOurKind(const std::string& path) {
    static unsigned char ourClass = 0;
    static uint16_t ourMachine = 0;
    static bool known = ElfKind("/proc/self/exe", &ourClass, &ourMachine);
    unsigned char elfClass;
    uint16_t machine;
    return known && ElfKind(path.c_str(), &elfClass, &machine) && elfClass == ourClass &&
           machine == ourMachine;
}

uint32_t Word(const std::string& data, size_t at) {
    uint32_t value;
    memcpy(&value, data.data() + at, sizeof value);
    return value;
}

// The NUL-terminated text at the offset, "" when it leaves the data.
std::string TextAt(const std::string& data, size_t at) {
    if (at >= data.size()) return "";
    size_t end = data.find('\0', at);
    return end == std::string::npos ? "" : data.substr(at, end - at);
}

std::string FromCache(const std::string& name) {
    std::ifstream in(kCacheFile, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t base = data.find(kCacheMagic, 0, sizeof kCacheMagic - 1);
    if (base == std::string::npos || data.size() < base + kCacheHeader) return "";
    uint32_t count = Word(data, base + 20);
    for (uint32_t i = 0; i < count; ++i) {
        size_t entry = base + kCacheHeader + size_t(i) * kCacheEntry;
        if (entry + kCacheEntry > data.size()) break;
        if (TextAt(data, base + Word(data, entry + 4)) != name) continue;
        // An entry for some processors only (a glibc-hwcaps folder) is passed over: the
        // entry for every processor names a file that any of them can run.
        uint64_t hwcap;
        memcpy(&hwcap, data.data() + entry + 16, sizeof hwcap);
        if (hwcap != 0) continue;
        std::string path = TextAt(data, base + Word(data, entry + 8));
        if (!path.empty() && OfOurKind(path)) return path;
    }
    return "";
}

// The folders the linker searches for the program, in order, each with where it comes
// from (LA_SER_*).
std::vector<std::pair<std::string, unsigned>> SearchFolders() {
    std::vector<std::pair<std::string, unsigned>> folders;
    void* self = dlopen(nullptr, RTLD_LAZY);
    if (!self) return folders;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<char> buffer(size.dls_size);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
        info->dls_size = size.dls_size;
        info->dls_cnt = size.dls_cnt;
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const Dl_serpath& p = info->dls_serpath[i];
                if (p.dls_name && *p.dls_name) folders.emplace_back(p.dls_name, p.dls_flags);
            }
        }
    }
    dlclose(self);
    return folders;
}

}  // namespace

std::string FindSystemLibrary(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return "";
    bool cacheSeen = false;
    for (const auto& [folder, from] : SearchFolders()) {
        if (from == LA_SER_DEFAULT && !cacheSeen) {
            cacheSeen = true;
            std::string cached = FromCache(name);
            if (!cached.empty()) return cached;
        }
        std::string path = folder;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        path += "/" + name;
        if (OfOurKind(path)) return path;
    }
    return cacheSeen ? "" : FromCache(name);
}
