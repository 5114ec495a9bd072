// Reads one named section out of an ELF file on disk (32- or 64-bit, host byte order).
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "version_block.h"

namespace velt_version {

namespace {

// This is 1 MiB. It applies to the names table as well as the wanted section, so a size field in
// the file can make Contents allocate no more than that.
constexpr uint64_t kMaxSectionSize = 1 << 20;

struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

// Holds the open stream and the file's size, taken once at opening. Headers and Contents go
// through Read, so offsets and sizes found in the file are checked against that size.
class ElfFile {
  public:
    explicit ElfFile(const char* path) : in(path, std::ios::binary) {
        if (in) {
            in.seekg(0, std::ios::end);
            fileSize = static_cast<uint64_t>(in.tellg());
        }
    }

    bool Read(uint64_t offset, void* out, uint64_t size) {
        // The size is compared with what is left after the offset, because offset + size could
        // wrap around. In a 100-byte file, offset 90 leaves 10 bytes, so a size of 11 is refused.
        if (!in || offset > fileSize || size > fileSize - offset) return false;
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
        return static_cast<bool>(in);
    }

    template <class Ehdr, class Shdr>
    bool Headers(std::vector<Section>& sections, uint32_t& namesIndex) {
        Ehdr eh;
        // The table is read below as an array of Shdr, which only works when the file's entry size
        // is exactly that of the struct.
        if (!Read(0, &eh, sizeof eh) || eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr))
            return false;
        uint64_t count = eh.e_shnum;
        namesIndex = eh.e_shstrndx;
        // ELF's extended numbering: values too large for the 16-bit header fields are stored in
        // section 0, the count in sh_size and the index of the names table in sh_link.
        if (count == 0 || namesIndex == SHN_XINDEX) {
            Shdr first;
            if (!Read(eh.e_shoff, &first, sizeof first)) return false;
            if (count == 0) count = first.sh_size;
            if (namesIndex == SHN_XINDEX) namesIndex = first.sh_link;
        }
        // Checked before the vector is sized from the count. With namesIndex below count, the
        // caller may index sections with it directly.
        if (count == 0 || count > 65536 || namesIndex >= count) return false;
        std::vector<Shdr> raw(count);
        if (!Read(eh.e_shoff, raw.data(), count * sizeof(Shdr))) return false;
        sections.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            sections[i].name = raw[i].sh_name;
            sections[i].type = raw[i].sh_type;
            sections[i].offset = raw[i].sh_offset;
            sections[i].size = raw[i].sh_size;
            sections[i].link = raw[i].sh_link;
        }
        return true;
    }

    bool Contents(const Section& s, std::vector<unsigned char>& out) {
        // A SHT_NOBITS section takes no space in the file, so its offset and size do not describe
        // bytes that could be read.
        if (s.type == SHT_NOBITS || s.size > kMaxSectionSize) return false;
        out.resize(s.size);
        return s.size == 0 || Read(s.offset, out.data(), s.size);
    }

  private:
    std::ifstream in;
    uint64_t fileSize = 0;
};

// The headers are read straight into structs without swapping, so a file of the other byte order
// has to be refused. A 16-bit 1 has the byte 1 first in memory only on a little-endian host.
bool HostByteOrder(unsigned char encoding) {
    const uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return encoding == (first == 1 ? ELFDATA2LSB : ELFDATA2MSB);
}

}  // namespace

// The first section with the wanted name decides the result, even if its contents cannot be read.
// On false, contents may already have been resized.
bool ReadVersionSection(const char* path, std::vector<unsigned char>& contents) {
    if (!path || !*path) return false;
    ElfFile file(path);
    unsigned char ident[EI_NIDENT];
    if (!file.Read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 ||
        !HostByteOrder(ident[EI_DATA]))
        return false;
    std::vector<Section> sections;
    uint32_t namesIndex = 0;
    bool ok =
        ident[EI_CLASS] == ELFCLASS64   ? file.Headers<Elf64_Ehdr, Elf64_Shdr>(sections, namesIndex)
        : ident[EI_CLASS] == ELFCLASS32 ? file.Headers<Elf32_Ehdr, Elf32_Shdr>(sections, namesIndex)
                                        : false;
    std::vector<unsigned char> names;
    if (!ok || !file.Contents(sections[namesIndex], names)) return false;
    for (const Section& s : sections) {
        if (s.name >= names.size()) continue;
        const char* name = reinterpret_cast<const char*>(names.data()) + s.name;
        size_t room = names.size() - s.name;
        // When strnlen gives the whole room, the name has no NUL before the table ends, and strcmp
        // would run past it.
        if (strnlen(name, room) == room || std::strcmp(name, kSectionName) != 0) continue;
        return file.Contents(s, contents);
    }
    return false;
}

}  // namespace velt_version
