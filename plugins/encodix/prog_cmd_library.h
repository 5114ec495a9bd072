#pragma once
// The encoder maker's library (libhidlibx.so) and its single entry point ProgCmd, which takes
// a one-letter command, field data and a format as texts and answers a status code (decimal
// text, "0" for success) and a status message. The library is loaded from the plug-in's own
// folder first, then through the system's library search.
#include <cstdint>
#include <string>

#include "vendor_library.h"

class CDriverSkeleton;

namespace encodix {

extern "C" {
typedef void (*ProgCmdFunc)(char* command, char* field_data, char* format, char* status_code,
                            char* status_message);
}

// The value of a status code text: an optional sign and decimal digits, nothing else, give
// their number held in 16 bits (clamped, so a large value never wraps to 0); an empty or
// non-numeric text gives -1. Reads at most `size` bytes.
int StatusCodeValue(const char* text, size_t size);

class ProgCmdLibrary {
  public:
    static constexpr const char* kFileName = "libhidlibx.so";
    static constexpr size_t kCommandSize = 32;
    static constexpr size_t kFieldDataSize = 256;
    static constexpr size_t kFormatSize = 32;
    static constexpr size_t kStatusCodeSize = 16;
    static constexpr size_t kStatusMessageSize = 66;

    // Loads the library and binds ProgCmd: Status() is 0, or 1013 when either is missing
    // (LoadError() and LibraryPath() then say why and where). The owner paces the pauses
    // after "I" and "S" (they end early only when it stops); without one they are skipped.
    explicit ProgCmdLibrary(CDriverSkeleton* owner);
    ProgCmdLibrary(const ProgCmdLibrary&) = delete;
    ProgCmdLibrary& operator=(const ProgCmdLibrary&) = delete;

    // Calls ProgCmd with the three texts (absent or empty ones empty their buffer; the
    // others are cut to 31, 255 and 31 characters) and returns the status, which Status()
    // keeps. Without ProgCmd: 1013, and nothing changes.
    int Execute(const char* command, const char* fieldData, const char* format);

    int SerialPort(int port);             // "P"
    int Initialize();                     // "I", then a 5 s pause
    int Read(std::string& out);           // "R"; the field data into out on status 0
    int Write(const char* data);          // "W"
    int Format(const char* format);       // "F"
    int GetFormat(std::string& out);      // "G"; the format into out on status 0
    int SetUpFormat(const char* format);  // "S", then a 15 s pause
    void Unload();                        // frees the library (ProgCmd is unbound)
    // Keeps the library loaded for the rest of the process (code of it may still run).
    void Keep();

    bool Bound() const { return progCmd != nullptr; }
    int Status() const { return status; }
    const char* StatusMessage() const { return statusMessage; }
    const std::string& LoadError() const { return loadError; }
    const std::string& LibraryPath() const { return libraryPath; }

  private:
    void Pace(int ms);

    int16_t status = 0;
    char command[kCommandSize] = {};
    char fieldData[kFieldDataSize] = {};
    char format[kFormatSize] = {};
    char statusMessage[kStatusMessageSize] = {};
    CDriverSkeleton* owner;
    VendorLibrary library;
    ProgCmdFunc progCmd = nullptr;
    std::string loadError;
    std::string libraryPath;
};

}  // namespace encodix
