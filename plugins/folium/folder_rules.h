#pragma once
// Naming rules of the document folder: the folder setting, document ids, the "*.xml" match,
// the listing order and the Document text.
#include <cstddef>
#include <string>

namespace folium {

// Longest document id a request or a file name may carry.
constexpr size_t kMaxIdLength = 59;

// Folder from the "path" setting: empty means the root "/", and a final "/" is added when
// missing.
std::string FolderFromSetting(const std::string& value);

// The process's current folder, ending in "/"; "./" when it cannot be told.
std::string CurrentFolder();

// An id names one file of the folder and nothing else: not empty, at most kMaxIdLength bytes,
// not "." or "..", and without "/", "\" or control characters.
bool IsAcceptableId(const std::string& id);

// Names matched by "*.xml": ending in ".xml" in any letter case.
bool HasDocumentExtension(const std::string& name);

// The id of a document file: its name without the last four characters.
std::string IdOfDocument(const std::string& name);

// Name of the photo of a document.
std::string PhotoNameOf(const std::string& id);

// ASCII letters compared without regard to case; other bytes as they are.
bool EqualIgnoringCase(const std::string& a, const std::string& b);

// Listing order: names compared without regard to case, then byte by byte.
bool ListsBefore(const std::string& a, const std::string& b);

// "<![CDATA[" + the document's text + "]]>". The text ends at the first NUL byte, and every
// "]]>" inside it is split across two sections so that the section cannot end early.
std::string WrapInCdata(const char* bytes, size_t length);

}  // namespace folium
