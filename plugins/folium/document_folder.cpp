#include "document_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "folder_rules.h"

namespace folium {

namespace {

bool IsDocumentName(const std::string& name, const std::string&) {
    return HasDocumentExtension(name);
}

bool IsNamed(const std::string& name, const std::string& wanted) {
    return EqualIgnoringCase(name, wanted);
}

// Puts the exact name first, the others keep their listing order.
void ExactFirst(std::vector<std::string>& names, const std::string& exact) {
    auto it = std::find(names.begin(), names.end(), exact);
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
}

}  // namespace

bool DocumentFolder::ListMatching(bool (*match)(const std::string&, const std::string&),
                                  const std::string& key, std::vector<std::string>& names) const {
    names.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return false;
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (match(name, key)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), ListsBefore);
    return true;
}

bool DocumentFolder::ListDocuments(std::vector<std::string>& names) const {
    return ListMatching(IsDocumentName, std::string(), names);
}

std::vector<std::string> DocumentFolder::NamedWithoutCase(const std::string& wanted) const {
    std::vector<std::string> names;
    if (ListMatching(IsNamed, wanted, names)) ExactFirst(names, wanted);
    return names;
}

std::vector<std::string> DocumentFolder::PhotoCandidates(const std::string& id) const {
    return NamedWithoutCase(PhotoNameOf(id));
}

bool DocumentFolder::DeleteRegularFile(const std::string& name) const {
    const std::string path = PathOf(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(path.c_str()) == 0;
}

bool DocumentFolder::EraseDocument(const std::string& id) const {
    for (const std::string& name : NamedWithoutCase(id + ".xml"))
        if (DeleteRegularFile(name)) return true;
    return false;
}

bool DocumentFolder::ErasePhoto(const std::string& id) const {
    for (const std::string& name : PhotoCandidates(id))
        if (DeleteRegularFile(name)) return true;
    return false;
}

}  // namespace folium
