/*
 * Reads a whole 64-bit ELF file into memory and finds its dynamic section by walking the section
 * headers. From that section it gathers the needed library names and the run path, which Folders
 * splits into a list. Offsets come from the file itself, so structures are copied through At and
 * names are fetched through TextAt, which both check them against the bytes read.
 */
#include "platform/elf_needed.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// A copy of the structure at the offset; false when it does not lie within the data.
template <typename T>
bool At(const std::string& data, uint64_t offset, T* out) {
    // Subtracting instead of adding keeps a huge offset from wrapping round. With 100 bytes of
    // data and offset 90, 10 are left, too few for a 64-byte section header.
    if (offset > data.size() || data.size() - offset < sizeof(T)) return false;
    // Copied because an offset from the file need not be aligned for T.
    memcpy(out, data.data() + offset, sizeof(T));
    return true;
}

// The NUL-terminated text at the offset of the string table; "" when it leaves it.
std::string TextAt(const std::string& data, const Elf64_Shdr& table, uint64_t at) {
    if (at >= table.sh_size || table.sh_offset > data.size()) return "";
    uint64_t end = std::min<uint64_t>(table.sh_offset + table.sh_size, data.size());
    uint64_t from = table.sh_offset + at;
    if (from >= end) return "";
    const char* begin = data.data() + from;
    const void* nul = memchr(begin, '\0', end - from);
    return nul ? std::string(begin, static_cast<const char*>(nul)) : "";
}

// The run path's folders, "$ORIGIN" and "${ORIGIN}" replaced by the object's folder.
std::vector<std::string> Folders(const std::string& runPath, const std::string& origin) {
    std::vector<std::string> folders;
    size_t start = 0;
    // The <= gives the piece after the last colon its turn; empty pieces are dropped below, so
    // "/a::/b:" yields just "/a" and "/b".
    while (start <= runPath.size()) {
        size_t end = runPath.find(':', start);
        if (end == std::string::npos) end = runPath.size();
        std::string folder = runPath.substr(start, end - start);
        for (const char* token : {"${ORIGIN}", "$ORIGIN"}) {
            for (size_t at; (at = folder.find(token)) != std::string::npos;)
                folder.replace(at, strlen(token), origin);
        }
        if (!folder.empty()) folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

}  // namespace

bool ReadElfNeeded(const std::string& path, ElfNeeded* needed) {
    *needed = ElfNeeded();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr header;
    if (!At(data, 0, &header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    std::string origin = path.substr(0, path.rfind('/'));
    // A file directly under the root, such as "/x.so", leaves an empty text here.
    if (origin.empty()) origin = "/";
    std::string runPath, oldRunPath;
    bool found = false;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section, strings;
        if (!At(data, header.e_shoff + uint64_t(i) * sizeof section, &section)) return false;
        if (section.sh_type != SHT_DYNAMIC) continue;
        // A dynamic section's sh_link is the index of the section header of its string table.
        if (!At(data, header.e_shoff + uint64_t(section.sh_link) * sizeof strings, &strings))
            return false;
        found = true;
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= section.sh_size; at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            // A table cut short ends the loop like DT_NULL does, and the entries gathered so far
            // are kept.
            if (!At(data, section.sh_offset + at, &entry) || entry.d_tag == DT_NULL) break;
            if (entry.d_tag == DT_NEEDED) {
                needed->libraries.push_back(TextAt(data, strings, entry.d_un.d_val));
            } else if (entry.d_tag == DT_RUNPATH) {
                runPath = TextAt(data, strings, entry.d_un.d_val);
            } else if (entry.d_tag == DT_RPATH) {
                oldRunPath = TextAt(data, strings, entry.d_un.d_val);
            }
        }
    }
    // The linker takes the old-style run path only where there is no DT_RUNPATH.
    needed->runPath = Folders(runPath.empty() ? oldRunPath : runPath, origin);
    return found;
}
