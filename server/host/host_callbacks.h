#pragma once
// The host side of the plug-in contract: the ten operations every plug-in calls back
// through. The application object derives from this class; plug-ins receive it in init.
#include <string>

#include "velt/contract.h"

class HostCallbacks : public VeltServer {
  public:
    HostCallbacks();
    virtual ~HostCallbacks();

    // Settings under "SOFTWARE\VELT\VELTDriver" (section nullptr) or below it (the section).
    // getInt with the section "DEVICEFINDER" looks the key text up as a COM-port device.
    bool getInt(const char* section, const char* key, int* value) override;
    // size in: the buffer's size (at least 1); out: the characters copied.
    bool getString(const char* section, const char* key, char* buffer, int* size) override;
    bool getBool(const char* section, const char* key, bool* value) override;
    bool setInt(const char* section, const char* key, int value) override;
    // value nullptr deletes the value.
    bool setString(const char* section, const char* key, const char* value) override;
    bool setBool(const char* section, const char* key, bool value) override;
    void* allocMem(int size) override;
    void freeMem(void* p) override;
    // Queues the device's event on every client that follows it (the outbound link only
    // while it owns the device and no local client does).
    void sendEvent(int deviceId, const char* event, const char* value, const char* body) override;
    // One trace-log line holding the text unchanged.
    void writeLog(const char* text) override;

    // The key path of a section's settings.
    static std::string SectionPath(const char* section);

    // The most recently built host object (the application's), or nullptr.
    static HostCallbacks* Instance();
};
