#include "folium_driver.h"

#include <climits>
#include <cstring>
#include <vector>

#include "document_file.h"
#include "document_folder.h"
#include "folder_rules.h"

namespace folium {

namespace {

// Longest value the "path" setting may hold, with its NUL.
constexpr int kPathSettingSize = 260;

// The value of a request parameter as bytes: a text ends at its NUL, a binary value is
// taken whole (so a NUL in it stays visible to the id check).
std::string ParameterBytes(const PARAMETER& p) {
    if (!p.data || p.length <= 0) return std::string();
    size_t length = static_cast<size_t>(p.length);
    if (!p.IsBinary()) length = strnlen(p.data, length);
    return std::string(p.data, length);
}

}  // namespace

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    AddTextParameter(status, "Value", RequestPending() ? "Busy" : "Ready");
    AddTextParameter(status, "LastError", "0");
    return 1;
}

void MyDriver::readConfig() {
    folder = CurrentFolder();
    char value[kPathSettingSize] = {};
    int size = kPathSettingSize;
    if (pHost && pHost->getString(szDeviceName, "path", value, &size)) {
        value[kPathSettingSize - 1] = '\0';
        folder = FolderFromSetting(value);
    }
}

void MyDriver::parseParameters(VECTOR_PARAMETERS& params) {
    documentId.clear();
    if (PARAMETER* p = params.Find("DocumentId")) documentId = ParameterBytes(*p);
}

void MyDriver::process() {
    if (bCancelCommand) {
        state = STATE_IDLE;
        bCancelCommand = false;
    }
    if (state == STATE_IDLE) {
        VECTOR_PARAMETERS params;
        if (waitRequest(params, true)) {
            parseParameters(params);
            const char* action = RequestName();
            if (strcmp(action, "ReadDocument") == 0) {
                state = STATE_READING;
            } else if (strcmp(action, "EraseDocument") == 0) {
                state = STATE_ERASING;
            } else {
                setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
            }
        }
    }
    switch (state) {
        case STATE_IDLE:
            Pause(100);
            return;
        case STATE_READING:
            ReadDocument();
            break;
        case STATE_ERASING:
            EraseDocument();
            break;
    }
    state = STATE_IDLE;
}

void MyDriver::ReadDocument() {
    DocumentFolder docs(folder);
    // One listing finds the documents and their photos.
    DocumentFolder::Listing listing;
    if (!docs.List(listing)) {
        setResponse(lstEmptyParameters, ERR_CANNOT_OPEN_FILE);
        return;
    }
    for (const std::string& name : listing.documents) {
        const std::string id = IdOfDocument(name);
        // A file whose id could not be named in a request again is never handed out.
        if (!IsAcceptableId(id)) continue;

        DocumentFile file;
        if (!file.Open(docs.PathOf(name))) continue;
        // The text parameter's length must fit an int, even with every "]]>" split.
        if (file.Size() > static_cast<size_t>(INT_MAX / 5 - 64)) continue;
        std::vector<char> bytes(file.Size());
        if (!file.ReadAll(bytes.data(), bytes.size())) continue;
        file.Close();

        documentId = id;
        const std::string text = WrapInCdata(bytes.data(), bytes.size());
        VECTOR_PARAMETERS response;
        AddTextParameter(response, "DocumentId", documentId.c_str());
        AddTextParameter(response, "Document", text.c_str());

        for (const std::string& photoName : DocumentFolder::PhotoCandidates(listing, id)) {
            DocumentFile photo;
            if (!photo.Open(docs.PathOf(photoName))) continue;
            if (photo.Size() > static_cast<size_t>(INT_MAX)) continue;
            const int size = static_cast<int>(photo.Size());
            char* buffer = size > 0 ? static_cast<char*>(pHost->allocMem(size)) : nullptr;
            if (size > 0 && !buffer) continue;
            bool complete = photo.ReadAll(buffer, static_cast<size_t>(size));
            if (complete) AddBinaryParameter(response, "Foto", buffer, size);
            if (buffer) pHost->freeMem(buffer);
            if (complete) break;
        }
        setResponse(response, ERR_OK);
        return;
    }
    setResponse(lstEmptyParameters, ERR_CANNOT_OPEN_FILE);
}

void MyDriver::EraseDocument() {
    // The id names a file of the folder only; anything that could reach elsewhere is refused
    // before a single file is touched.
    if (!IsAcceptableId(documentId)) {
        setResponse(lstEmptyParameters, ERR_CANNOT_OPEN_FILE);
        return;
    }
    DocumentFolder docs(folder);
    DocumentFolder::Listing listing;
    const bool listed = docs.List(listing);
    const bool erased = listed && docs.EraseDocument(listing, documentId);
    // The photo goes first, so that a client told of the erase finds the folder as it will stay.
    if (listed) docs.ErasePhoto(listing, documentId);
    setResponse(lstEmptyParameters, erased ? ERR_OK : ERR_CANNOT_OPEN_FILE);
}

}  // namespace folium

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new folium::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "DocumentReader");
    AddTextParameter(info, "Tech", "FILE");
    AddTextParameter(info, "Maker", "VELT");
}
