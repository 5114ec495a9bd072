#pragma once
// The fingerprint template card files (".fng") the test console uploads: finding them in a
// folder, reading them and taking their template data.
#include <string>
#include <vector>

namespace console {

// Longest full path of a template file, its NUL included; longer paths are not opened.
constexpr size_t kMaxTemplatePath = 260;
// Most bytes read from one file.
constexpr size_t kMaxTemplateRead = 4096;
// The header of a card file: 16 card digits, 16 system digits, 14 bytes of template marks
// and 2 of version.
constexpr size_t kCardHeaderSize = 48;
constexpr size_t kCardDigits = 32;

// Names of the entries of the folder that end in ".fng" (letter case aside) and are not
// directories, in name order. False when the folder cannot be listed.
bool ListTemplateFiles(const std::string& folder, std::vector<std::string>* names);

// Reads up to 4096 bytes of a regular file. False when it does not open (a path of 260
// characters or more never does).
bool ReadTemplateFile(const std::string& path, std::string* content);

// The template data of a file's content: after the 48-byte header when the content begins
// with 32 ASCII digits and holds a whole header, else the whole content.
std::string TemplateData(const std::string& content);

// The data in consecutive chunks of at most 384 bytes; empty data gives one empty chunk.
std::vector<std::string> TemplateChunks(const std::string& data);

}  // namespace console
