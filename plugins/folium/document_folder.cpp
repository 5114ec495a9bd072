/*
 * Reads the folder into a sorted Listing of document and photo names, and deletes files by looking
 * an id up in such a listing. The lookups ignore letter case and try the exact name first. A
 * listing is a snapshot that the caller passes back in, so file types are checked only at the
 * moment of deletion.
 */
#include "document_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "folder_rules.h"

namespace folium {

namespace {

bool EndsWithIgnoringCase(const std::string& name, const std::string& end) {
    return name.size() >= end.size() &&
           EqualIgnoringCase(name.substr(name.size() - end.size()), end);
}

// The names equal to `wanted` without regard to case: the exact name first, the others in
// their listing order.
std::vector<std::string> NamedWithoutCase(const std::vector<std::string>& names,
                                          const std::string& wanted) {
    std::vector<std::string> found;
    for (const std::string& name : names)
        if (EqualIgnoringCase(name, wanted)) found.push_back(name);
    auto it = std::find(found.begin(), found.end(), wanted);
    // Rotating moves only the exact name and keeps the order of the rest: for "a.xml", the list
    // "A.XML", "A.xml", "a.xml" becomes "a.xml", "A.XML", "A.xml".
    if (it != found.end()) std::rotate(found.begin(), it, it + 1);
    return found;
}

}  // namespace

bool DocumentFolder::List(Listing& listing) const {
    listing.documents.clear();
    listing.photos.clear();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) return false;
    // An empty id leaves just the ending "_foto.jpg", so the photo naming rule stays in one place.
    const std::string photoEnd = PhotoNameOf(std::string());
    while (struct dirent* entry = readdir(dir.get())) {
        std::string name = entry->d_name;
        if (HasDocumentExtension(name))
            listing.documents.push_back(std::move(name));
        else if (EndsWithIgnoringCase(name, photoEnd))
            listing.photos.push_back(std::move(name));
    }
    // readdir gives no useful order; sorting here is what gives the later lookups their listing
    // order.
    std::sort(listing.documents.begin(), listing.documents.end(), ListsBefore);
    std::sort(listing.photos.begin(), listing.photos.end(), ListsBefore);
    return true;
}

std::vector<std::string> DocumentFolder::PhotoCandidates(const Listing& listing,
                                                         const std::string& id) {
    return NamedWithoutCase(listing.photos, PhotoNameOf(id));
}

bool DocumentFolder::DeleteRegularFile(const std::string& name) const {
    const std::string path = PathOf(name);
    struct stat st;
    // lstat does not follow links, so a symbolic link is refused here, as is a directory that
    // happens to end in ".xml".
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlink(path.c_str()) == 0;
}

bool DocumentFolder::EraseDocument(const Listing& listing, const std::string& id) const {
    for (const std::string& name : NamedWithoutCase(listing.documents, id + ".xml"))
        if (DeleteRegularFile(name)) return true;
    return false;
}

bool DocumentFolder::ErasePhoto(const Listing& listing, const std::string& id) const {
    for (const std::string& name : PhotoCandidates(listing, id))
        if (DeleteRegularFile(name)) return true;
    return false;
}

}  // namespace folium
