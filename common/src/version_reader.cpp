// The module version reader. Its state is plain static storage of this module: the server
// and every plug-in link their own copy of the common library (with hidden symbols), so
// one module's selection never disturbs another's. Not thread-safe by design: callers use
// it from one thread at a time.
#include <dlfcn.h>
#include <link.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "velt/version.h"
#include "version_block.h"

namespace {

constexpr int kTextSize = 256;
constexpr const char kProgramFile[] = "/proc/self/exe";
constexpr const char kNoVersion[] = "0, 0, 0, 0";
// Language used when a block has no usable translation entry (English, United States).
constexpr unsigned kDefaultLanguage = 0x0409;

// Unknown means that no file could be determined. ModuleFile then returns null and GetVersionValue
// answers with kNoVersion.
enum class Selection { Program, File, Unknown };

Selection selection = Selection::Program;
char modulePath[PATH_MAX];
// Cache of GetProductVersion. Empty means not yet worked out, so both SelectModule functions clear
// it first.
char productVersion[kTextSize];
// The result of GetVersionValue, overwritten by its next call; a caller that needs it longer must
// copy it.
char value[kTextSize];
char leftText[kTextSize];
char midText[kTextSize];

// Copies at most 255 bytes and adds the NUL, so dst must hold kTextSize bytes. It does not stop at
// a NUL in src, so n bytes must be readable there.
void CopyText(char* dst, const char* src, size_t n) {
    if (n > kTextSize - 1) n = kTextSize - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Selects the file of a loaded object given its link map entry; the program's own entry
// has an empty name.
void SelectLinkMap(const link_map* map) {
    if (!map || !map->l_name || !*map->l_name) {
        selection = Selection::Program;
        return;
    }
    // A path that does not fit with its NUL is given up, since a shortened one could name a
    // different file.
    if (strlen(map->l_name) >= sizeof modulePath) {
        selection = Selection::Unknown;
        return;
    }
    strcpy(modulePath, map->l_name);
    selection = Selection::File;
}

const char* ModuleFile() {
    switch (selection) {
        case Selection::Program:
            return kProgramFile;
        case Selection::File:
            return modulePath;
        default:
            return nullptr;
    }
}

bool IsBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Null selects the program itself; anything else must be a handle from dlopen, whose link map
// gives the file.
void SelectModule(void* module) {
    productVersion[0] = '\0';
    if (!module) {
        selection = Selection::Program;
        return;
    }
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0) {
        selection = Selection::Unknown;
        return;
    }
    SelectLinkMap(map);
}

// Selects whichever loaded object contains the address, so a module can find itself by passing the
// address of something of its own.
void SelectModuleOf(const void* address) {
    productVersion[0] = '\0';
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) {
        selection = Selection::Unknown;
        return;
    }
    SelectLinkMap(map);
}

const char* GetVersionValue(const char* key) {
    // Set first, so that each early return below hands out this default.
    strcpy(value, kNoVersion);
    const char* file = ModuleFile();
    std::vector<unsigned char> block;
    if (!key || !file || !velt_version::ReadVersionSection(file, block)) return value;

    char path[kTextSize + 64];
    std::vector<unsigned char> found;
    if (velt_version::QueryValue(block, "\\VarFileInfo\\Translation", found) && found.size() == 4) {
        unsigned language = found[0] | (found[1] << 8);
        unsigned codePage = found[2] | (found[3] << 8);
        snprintf(path, sizeof path, "\\StringFileInfo\\%04X%04X\\%.255s", language, codePage, key);
    } else {
        snprintf(path, sizeof path, "\\StringFileInfo\\%04X04B0\\%.255s", kDefaultLanguage, key);
    }
    if (!velt_version::QueryValue(block, path, found)) return value;
    const char* text = reinterpret_cast<const char*>(found.data());
    // The stored value need not end in a NUL, so the length is limited to its size.
    CopyText(value, text, strnlen(text, found.size()));
    return value;
}

const char* GetProductVersion() {
    if (productVersion[0] == '\0') DotVersion(productVersion, GetVersionValue("ProductVersion"));
    return productVersion;
}

// Turns a comma-separated version into a dotted one: "1, 2, 3, 4" first gives "1.", then each
// round cuts work after its comma and trims it, adding "2." and "3.", and the last part "4" is
// added after the loop. Text without a comma gives an empty result. An out of kTextSize bytes is
// enough, as each comma becomes one dot.
void DotVersion(char* out, const char* in) {
    out[0] = '\0';
    char work[kTextSize];
    CopyText(work, in ? in : "", in ? strlen(in) : 0);
    if (work[0] == '\0') return;
    TrimRight(work);
    TrimLeft(work);
    int comma = IndexOf(work, ',');
    if (comma < 0) return;
    strcpy(out, Left(work, comma));
    strcat(out, ".");
    for (;;) {
        char rest[kTextSize];
        // Copies a fixed 255 bytes, which stays within the 256 of midText; the NUL that Mid wrote
        // ends the text.
        CopyText(rest, Mid(work, comma + 1, kTextSize - 1), kTextSize - 1);
        strcpy(work, rest);
        TrimLeft(work);
        comma = IndexOf(work, ',');
        if (comma < 0) break;
        strcat(out, Left(work, comma));
        strcat(out, ".");
    }
    strcat(out, work);
}

// Trims in place but keeps the first character even if it is blank. DotVersion calls TrimLeft
// afterwards, which removes it.
char* TrimRight(char* text) {
    size_t n = strlen(text);
    while (n > 1 && IsBlank(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}

char* TrimLeft(char* text) {
    size_t skip = 0;
    while (IsBlank(text[skip])) ++skip;
    // The ranges overlap, hence memmove; the + 1 takes the NUL along.
    if (skip > 0) memmove(text, text + skip, strlen(text + skip) + 1);
    return text;
}

int IndexOf(const char* text, char c) {
    const char* p = strchr(text, c);
    // strchr would find the terminator when asked for NUL; that counts as not found.
    return p && c != '\0' ? static_cast<int>(p - text) : -1;
}

// The result lies in leftText until the next call of Left. A negative n gives empty text, one
// beyond the end the whole text.
const char* Left(const char* text, int n) {
    size_t length = strlen(text);
    CopyText(leftText, text, n < 0 ? 0 : (static_cast<size_t>(n) < length ? n : length));
    return leftText;
}

// Uses a buffer apart from Left's, so one result of each can be held at once. Mid("1, 2", 2, 255)
// has 2 characters available and gives " 2".
const char* Mid(const char* text, int start, int n) {
    size_t length = strlen(text);
    if (start < 0 || n <= 0 || static_cast<size_t>(start) >= length) {
        midText[0] = '\0';
        return midText;
    }
    size_t available = length - start;
    CopyText(midText, text + start, static_cast<size_t>(n) < available ? n : available);
    return midText;
}
