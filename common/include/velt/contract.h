#pragma once
// The calling contract between the server and a device plug-in library. The order of the
// virtual operations is part of the contract: the server calls objects built by a
// separately compiled library through these tables.
#include "velt/parameter.h"

// Driver interface implemented by every plug-in (12 slots). The plug-in's implementation
// class adds its virtual destructor after them; the server never deletes a driver.
class DLLDriver {
  public:
    virtual const char* getDeviceSN() = 0;                                   // 0
    virtual const char* getDeviceName() = 0;                                 // 1
    virtual int getDeviceId() = 0;                                           // 2
    virtual int getStatus(VECTOR_PARAMETERS& status) = 0;                    // 3
    virtual bool invoke(const char* action, VECTOR_PARAMETERS& params) = 0;  // 4
    virtual bool getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut,
                             bool noWait) = 0;                                               // 5
    virtual void getErrorDescription(char* textOut, int code, const wchar_t* language) = 0;  // 6
    virtual void inicio(int threadIndex) = 0;                                                // 7
    virtual void fin(int threadsRunning) = 0;                                                // 8
    virtual void readConfig() = 0;                                                           // 9
    virtual void process() = 0;                                                              // 10
    virtual bool Ready() = 0;                                                                // 11

  protected:
    ~DLLDriver() = default;
};

// Host callbacks the server hands to every plug-in (10 slots).
class VeltServer {
  public:
    virtual bool getInt(const char* section, const char* key, int* value) = 0;                  // 0
    virtual bool getString(const char* section, const char* key, char* buffer, int* size) = 0;  // 1
    virtual bool getBool(const char* section, const char* key, bool* value) = 0;                // 2
    virtual bool setInt(const char* section, const char* key, int value) = 0;                   // 3
    virtual bool setString(const char* section, const char* key, const char* value) = 0;        // 4
    virtual bool setBool(const char* section, const char* key, bool value) = 0;                 // 5
    virtual void* allocMem(int size) = 0;                                                       // 6
    virtual void freeMem(void* p) = 0;                                                          // 7
    virtual void sendEvent(int deviceId, const char* event, const char* value,
                           const char* body) = 0;  // 8
    virtual void writeLog(const char* text) = 0;   // 9

  protected:
    ~VeltServer() = default;
};

// The three exports of a plug-in library, bound by name with C linkage.
extern "C" {
typedef DLLDriver* (*InitFunc)(VeltServer* server, int deviceId, char* deviceName);
typedef void (*GetInfoFunc)(VECTOR_PARAMETERS& info);
typedef int (*FinishFunc)();
}

// The optional fourth export: the host registers a function that the library calls (with
// the device id) each time one of its drivers sets a response, so the host can collect it
// at once instead of waiting for its next look.
extern "C" {
typedef void (*ResponseNotifyFunc)(void* context, int deviceId);
typedef void (*RegisterResponseNotifyFunc)(ResponseNotifyFunc notify, void* context);
}
#define REGISTER_RESPONSE_NOTIFY_EXPORT "registerResponseNotify"

// The optional fifth export: a host that loads only modules root alone can change (the
// service running as root) registers, before init, the check a library must pass before the
// plug-in opens it from its own folder. The check returns 1 when the file may be loaded;
// otherwise 0, with why (NUL-terminated, cut to size bytes) in reason; the host reports the
// refusal itself. Without a registered check a plug-in opens its libraries unchecked.
extern "C" {
typedef int (*ModuleCheckFunc)(const char* path, char* reason, int size);
typedef void (*RegisterModuleCheckFunc)(ModuleCheckFunc check);
}
#define REGISTER_MODULE_CHECK_EXPORT "registerModuleCheck"

// Texts the loader reports when an export is missing.
#define INIT_SIGNATURE "DLLDriver * init(VeltServer *, int, char *)"
#define GETINFO_SIGNATURE "void getInfo(VECTOR_PARAMETERS &info)"
#define FINISH_SIGNATURE "int finish()"

// Name of the section that turns getInt into the COM-port look-up.
#define DEVICEFINDER_SECTION "DEVICEFINDER"
