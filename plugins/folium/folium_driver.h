#pragma once
// The document-folder device: a folder seen as a queue of XML documents with their photos.
// "ReadDocument" hands out the first document that can be read, "EraseDocument" removes a
// document and its photo.
#include <string>

#include "driver_skeleton.h"

namespace folium {

class MyDriver : public CDriverSkeleton {
  public:
    // Device states.
    enum { STATE_IDLE = 0, STATE_READING = 1, STATE_ERASING = 2 };

    MyDriver(VeltServer* server, int id, const char* name) : CDriverSkeleton(server, id, name) {}

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override {}
    void fin(int) override {}
    void readConfig() override;
    void process() override;
    bool Ready() override { return true; }

    // The document folder, always ending in "/".
    const std::string& Folder() const { return folder; }

  private:
    void parseParameters(VECTOR_PARAMETERS& params);
    void ReadDocument();
    void EraseDocument();

    int state = STATE_IDLE;
    std::string folder;
    std::string documentId;  // the request's "DocumentId"; after a read, the id delivered
};

}  // namespace folium
