// Lookup of one value in a module's version block.
#include "version_block.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

namespace velt_version {

namespace {

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
unsigned Size16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}

}  // namespace

bool QueryValue(const std::vector<unsigned char>& block, const char* path,
                std::vector<unsigned char>& value) {
    // The magic may stand anywhere in the block; entries start right after it.
    auto start = std::search(block.begin(), block.end(), kMagic, kMagic + kMagicSize);
    if (start == block.end()) return false;
    size_t pos = static_cast<size_t>(start - block.begin()) + kMagicSize;
    while (pos + 4 <= block.size()) {
        unsigned pathSize = Size16(&block[pos]);
        unsigned valueSize = Size16(&block[pos + 2]);
        pos += 4;
        // A path size of 0 is the end mark. The loop condition keeps pos within the block, so the
        // subtraction cannot wrap.
        if (pathSize == 0 || block.size() - pos < pathSize + static_cast<size_t>(valueSize))
            return false;
        const char* entryPath = reinterpret_cast<const char*>(&block[pos]);
        // The closing NUL keeps strcasecmp inside this entry.
        if (entryPath[pathSize - 1] != '\0') return false;
        if (strcasecmp(entryPath, path) == 0) {
            value.assign(block.begin() + pos + pathSize,
                         block.begin() + pos + pathSize + valueSize);
            return true;
        }
        // Skips the entry's body: a path size of 5 and a value size of 4 move pos on by 9.
        pos += pathSize + valueSize;
    }
    return false;
}

}  // namespace velt_version
