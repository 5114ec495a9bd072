/*
 * Loads documents from disk: each readable .txt file of a folder gives a text, and a .bmp of the
 * same name beside it gives the photo. Photos are kept without their file header, so the bytes
 * start at the bitmap's information header.
 */
#include "documents.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace icar_sim {

namespace {
constexpr size_t kFileHeader = 14;
}

bool ReadFileBytes(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ReadPhotoFile(const std::string& path, std::string& dib, std::string& why) {
    std::string bytes;
    if (!ReadFileBytes(path, bytes)) {
        why = "cannot read " + path;
        return false;
    }
    // At least 26 bytes, so substr below leaves 12 or more.
    if (bytes.size() < kFileHeader + 12 || bytes.compare(0, 2, "BM") != 0) {
        why = "not a bitmap file: " + path;
        return false;
    }
    dib = bytes.substr(kFileHeader);
    return true;
}

std::vector<Document> FolderDocuments(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be opened sets ec and gives an empty list instead of an exception.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() == ".txt") names.push_back(p.string());
    }
    // Directory order is unspecified; sorting makes the sequence repeatable.
    std::sort(names.begin(), names.end());
    std::vector<Document> documents;
    for (const std::string& name : names) {
        Document d;
        std::string text;
        if (!ReadFileBytes(name, text)) continue;
        d.text = text;
        std::string dib, why;
        const std::string photo = fs::path(name).replace_extension(".bmp").string();
        // A missing or bad photo does not drop the document; it keeps its text alone.
        if (fs::exists(photo, ec) && ReadPhotoFile(photo, dib, why)) d.photo = dib;
        documents.push_back(std::move(d));
    }
    return documents;
}

}  // namespace icar_sim
