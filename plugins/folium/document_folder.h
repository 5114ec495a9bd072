#pragma once
// The folder seen as a queue of documents: the listing of "*.xml" files in listing order, the
// photo that goes with a document, and the removal of both. One pass over the folder finds
// the documents and the photos together.
#include <string>
#include <vector>

namespace folium {

class DocumentFolder {
  public:
    // The documents and the names that may be photos, each in listing order.
    struct Listing {
        std::vector<std::string> documents;  // matched by "*.xml"
        std::vector<std::string> photos;     // ending in "_foto.jpg" in any letter case
    };

    explicit DocumentFolder(std::string folder) : folder(std::move(folder)) {}

    const std::string& Folder() const { return folder; }
    std::string PathOf(const std::string& name) const { return folder + name; }

    // Lists the folder once. False when it cannot be listed.
    bool List(Listing& listing) const;

    // Names that may hold the photo of `id` ("<id>_foto.jpg" in any letter case), the exact
    // name first, then the others in listing order.
    static std::vector<std::string> PhotoCandidates(const Listing& listing, const std::string& id);

    // Deletes the document file of `id`: the first regular file named by the id followed by
    // ".xml", the exact name first, then the same name in other letter cases in listing
    // order. True when one was deleted.
    bool EraseDocument(const Listing& listing, const std::string& id) const;

    // Deletes the photo that a read of `id` would deliver. True when one was deleted.
    bool ErasePhoto(const Listing& listing, const std::string& id) const;

  private:
    bool DeleteRegularFile(const std::string& name) const;

    std::string folder;
};

}  // namespace folium
