#pragma once
// Loads a plug-in library the way the server does (dlopen, exports bound by name) and
// gives tests small helpers around the driver it creates.
#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "recording_host.h"
#include "velt/contract.h"
#include "velt/parameter.h"

namespace skeleton_test {

using Ms = std::chrono::milliseconds;

// The test program's own "server heap": every buffer goes through the current host, as
// in the server, so the host's count shows what is left over.
void UseHost(velt_test::RecordingHost* host);

struct Plugin {
    explicit Plugin(const char* path);
    ~Plugin();
    void Unload();                           // dlclose
    static bool IsLoaded(const char* path);  // loaded in this process right now

    void* handle = nullptr;
    InitFunc init = nullptr;
    GetInfoFunc getInfo = nullptr;
    FinishFunc finish = nullptr;
    RegisterResponseNotifyFunc registerNotify = nullptr;
};

struct Response {
    std::string action;
    int code = -1;
    std::map<std::string, std::string> params;  // value bytes (a text without its NUL)
    std::map<std::string, int> types;
};

// Values of a parameter list: name -> bytes (a text without its terminating NUL).
std::map<std::string, std::string> Values(VECTOR_PARAMETERS& list);
std::string StatusValue(DLLDriver* driver, const char* name);
// Collects one response, polling with noWait; false when none came in time.
bool Collect(DLLDriver* driver, Response& out, Ms timeout);
// Invokes an action with text parameters.
void Invoke(DLLDriver* driver, const char* action,
            const std::map<std::string, std::string>& params = {});
bool WaitUntil(const std::function<bool()>& condition, Ms timeout);
int CountLog(velt_test::RecordingHost& host, const std::string& part);

}  // namespace skeleton_test
