#pragma once
// The folder seen as a queue of documents: the listing of "*.xml" files in listing order, the
// photo that goes with a document, and the removal of both.
#include <string>
#include <vector>

namespace folium {

class DocumentFolder {
  public:
    explicit DocumentFolder(std::string folder) : folder(std::move(folder)) {}

    const std::string& Folder() const { return folder; }
    std::string PathOf(const std::string& name) const { return folder + name; }

    // Names of the folder matched by "*.xml", in listing order. False when the folder
    // cannot be listed.
    bool ListDocuments(std::vector<std::string>& names) const;

    // Names that may hold the photo of `id` ("<id>_foto.jpg" in any letter case), the exact
    // name first, then the others in listing order.
    std::vector<std::string> PhotoCandidates(const std::string& id) const;

    // Deletes the document file of `id`: the first regular file named by the id followed by
    // ".xml", the exact name first, then the same name in other letter cases in listing
    // order. True when one was deleted.
    bool EraseDocument(const std::string& id) const;

    // Deletes the photo that a read of `id` would deliver. True when one was deleted.
    bool ErasePhoto(const std::string& id) const;

  private:
    // Names equal to `wanted` without regard to case: the exact name first, then the others
    // in listing order.
    std::vector<std::string> NamedWithoutCase(const std::string& wanted) const;
    bool ListMatching(bool (*match)(const std::string& name, const std::string& key),
                      const std::string& key, std::vector<std::string>& names) const;
    bool DeleteRegularFile(const std::string& name) const;

    std::string folder;
};

}  // namespace folium
