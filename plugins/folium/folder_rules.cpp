/*
 * Pure rules on names and text, apart from CurrentFolder, which asks the system. Equality and
 * listing order share one comparison that folds ASCII letters only, so names that match in a
 * lookup also sort next to each other. WrapInCdata prepares a document's bytes for embedding in
 * XML.
 */
#include "folder_rules.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace folium {

namespace {

char FoldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int CompareIgnoringCase(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is
        // signed.
        unsigned char ca = static_cast<unsigned char>(FoldCase(a[i]));
        unsigned char cb = static_cast<unsigned char>(FoldCase(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string FolderFromSetting(const std::string& value) {
    if (value.empty()) return "/";
    if (value.back() == '/') return value;
    return value + "/";
}

std::string CurrentFolder() {
    std::vector<char> buffer(4096);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // The buffer doubles from 4096 bytes while the path does not fit, up to 1 MiB; any other
        // error gives up at once.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return "./";
        buffer.resize(buffer.size() * 2);
    }
    return FolderFromSetting(buffer.data());
}

bool IsAcceptableId(const std::string& id) {
    if (id.empty() || id.size() > kMaxIdLength || id == "." || id == "..") return false;
    for (char c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool HasDocumentExtension(const std::string& name) {
    return name.size() >= 4 && EqualIgnoringCase(name.substr(name.size() - 4), ".xml");
}

std::string IdOfDocument(const std::string& name) {
    return name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string();
}

std::string PhotoNameOf(const std::string& id) {
    return id + "_foto.jpg";
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    return CompareIgnoringCase(a, b) == 0;
}

bool ListsBefore(const std::string& a, const std::string& b) {
    int c = CompareIgnoringCase(a, b);
    if (c != 0) return c < 0;
    // Breaks ties between spellings, "A.xml" before "a.xml", so the sorted order does not depend
    // on how the folder was read.
    return a < b;
}

std::string WrapInCdata(const char* bytes, size_t length) {
    static const char kOpen[] = "<![CDATA[";
    static const char kClose[] = "]]>";
    // Closes the section after "]]" and opens another before ">": "a]]>b" becomes
    // "<![CDATA[a]]]]><![CDATA[>b]]>".
    static const char kSplit[] = "]]]]><![CDATA[>";
    const void* nul = length ? memchr(bytes, '\0', length) : nullptr;
    if (nul) length = static_cast<size_t>(static_cast<const char*>(nul) - bytes);

    std::string text;
    text.reserve(length + sizeof kOpen + sizeof kClose);
    text += kOpen;
    size_t start = 0;
    // Written as i + 2 < length because length - 2 would wrap around for texts shorter than two
    // bytes.
    for (size_t i = 0; i + 2 < length; ++i) {
        if (bytes[i] == ']' && bytes[i + 1] == ']' && bytes[i + 2] == '>') {
            text.append(bytes + start, i - start);
            text += kSplit;
            // Moves to the ">" so that copying resumes just after it; kSplit already contains the
            // three characters skipped.
            i += 2;
            start = i + 1;
        }
    }
    text.append(bytes + start, length - start);
    text += kClose;
    return text;
}

}  // namespace folium
