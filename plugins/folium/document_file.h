#pragma once
// One file of the document folder opened for reading. Only regular files open: directories,
// FIFOs, sockets, devices and symbolic links count as files that cannot be opened, and a
// FIFO never blocks the opener.
#include <cstddef>
#include <string>

namespace folium {

class DocumentFile {
  public:
    DocumentFile() = default;
    DocumentFile(const DocumentFile&) = delete;
    DocumentFile& operator=(const DocumentFile&) = delete;
    ~DocumentFile();

    bool Open(const std::string& path);
    // Size of the file when it was opened.
    size_t Size() const { return size; }
    // Reads the first `length` bytes; false unless all of them were read.
    bool ReadAll(char* buffer, size_t length);
    void Close();

  private:
    int fd = -1;
    size_t size = 0;
};

}  // namespace folium
