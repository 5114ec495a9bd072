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

bool IsDocumentOf(const std::string& name, const std::string& id) {
    return name.size() == id.size() + 4 && name.compare(0, id.size(), id) == 0 &&
           HasDocumentExtension(name);
}

bool IsPhotoName(const std::string& name, const std::string& photo) {
    return EqualIgnoringCase(name, photo);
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

std::vector<std::string> DocumentFolder::PhotoCandidates(const std::string& id) const {
    const std::string exact = PhotoNameOf(id);
    std::vector<std::string> names;
    if (!ListMatching(IsPhotoName, exact, names)) return names;
    auto it = std::find(names.begin(), names.end(), exact);
    if (it != names.end()) std::rotate(names.begin(), it, it + 1);
    return names;
}

bool DocumentFolder::DeleteRegularFile(const std::string& name) const {
    const std::string path = PathOf(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(path.c_str()) == 0;
}

bool DocumentFolder::EraseDocument(const std::string& id) const {
    std::vector<std::string> names;
    if (!ListMatching(IsDocumentOf, id, names)) return false;
    for (const std::string& name : names)
        if (DeleteRegularFile(name)) return true;
    return false;
}

bool DocumentFolder::ErasePhoto(const std::string& id) const {
    for (const std::string& name : PhotoCandidates(id))
        if (DeleteRegularFile(name)) return true;
    return false;
}

}  // namespace folium
