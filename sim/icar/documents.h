#pragma once
// The made-up documents the stand-in scanner reads: a field text (exact bytes) and an
// optional photo, a packed bitmap (a .bmp file without its 14-byte file header).
#include <optional>
#include <string>
#include <vector>

namespace icar_sim {

struct Document {
    std::optional<std::string> text;   // none: the library hands out no field text
    std::optional<std::string> photo;  // none: no photo
    long cut = -1;                     // the text ends after this many bytes (-1: whole)
};

// The bytes of a file; false when it cannot be read.
bool ReadFileBytes(const std::string& path, std::string& bytes);

// A .bmp file's bitmap without its file header; false when it is not a bitmap file.
bool ReadPhotoFile(const std::string& path, std::string& dib, std::string& why);

// The documents of a folder in name order: each "<name>.txt" with "<name>.bmp" when there
// is one. Unreadable files are left out.
std::vector<Document> FolderDocuments(const std::string& folder);

}  // namespace icar_sim
