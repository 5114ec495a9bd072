#include <cstring>
#include <string>

#include "document_vocabulary.h"
#include "driver_skeleton.h"
#include "velt/escape.h"

namespace document {

namespace {

// Longest value the server writes as an attribute (a text of 64 bytes with its NUL).
constexpr size_t kLongestAttribute = 63;

}  // namespace

void AddDocumentField(VECTOR_PARAMETERS& list, const char* name, const char* value) {
    if (!value) value = "";
    if (strlen(value) <= kLongestAttribute) {
        AddTextParameter(list, name, value);
    } else {
        AddTextParameter(list, name, EscapeContent(value).c_str());
    }
}

}  // namespace document
