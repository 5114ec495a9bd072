#pragma once
// Loads a built plug-in library and drives it the way the server does, against a
// RecordingHost: the exports bound by name (getInfo, init, finish, registerResponseNotify),
// requests through invoke, answers collected with getResponse's noWait form, the status
// through getStatus.
//
//   velt_test::RecordingHost host;
//   velt_test::PluginLoader plugin(velt_test::PluginLoader::BuiltPlugin("scripted"), host);
//   host.PutString("Dev1", "action.Read.params", "Card=1");
//   DLLDriver* dev = plugin.Init("Dev1", 100);
//   velt_test::Response r = velt_test::Call(dev, "Read");   // r.received, r.code, r.params
//
// The test program plays the server, so its own parameter values come from the server's
// heap too: while a loader lives, ServerAlloc/ServerFree of the program go through the
// host of the newest live loader (through malloc/free when none lives), and the host's
// counts show what a plug-in leaves over.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recording_host.h"
#include "velt/contract.h"

namespace velt_test {

using Ms = std::chrono::milliseconds;

// One parameter of a list.
struct Value {
    std::string name;
    int type = 0;             // 0 text, 1 bytes, 2..5 encoded bytes
    std::string bytes;        // a text without its terminating NUL
    bool missingNul = false;  // a text whose length does not end on its NUL
};

// Request parameters, as texts, in order.
using Params = std::vector<std::pair<std::string, std::string>>;

struct Response {
    bool received = false;
    std::string action;
    int code = -1;
    std::vector<Value> params;

    const Value* Find(const std::string& name) const;
    // name -> bytes (a later parameter of the same name wins).
    std::map<std::string, std::string> ByName() const;
};

std::vector<Value> Values(VECTOR_PARAMETERS& list);
// The names and bytes of a list, in order.
std::vector<std::pair<std::string, std::string>> Texts(const std::vector<Value>& values);

// The driver's slots, called as the server's pump calls them.
bool Invoke(DLLDriver* driver, const std::string& action, const Params& params = {});
// Collects one answer: getResponse with noWait until one comes or `wait` has passed.
bool Collect(DLLDriver* driver, Response& out, Ms wait);
// Invoke, then Collect (received is false when no answer came).
Response Call(DLLDriver* driver, const std::string& action, const Params& params = {},
              Ms wait = Ms(10000));
std::vector<Value> Status(DLLDriver* driver);
// One value of getStatus, "<none>" when the driver gives none of that name.
std::string StatusValue(DLLDriver* driver, const std::string& name);
// Checks the condition until it holds or `wait` has passed.
bool WaitUntil(const std::function<bool()>& condition, Ms wait);

class PluginLoader {
  public:
    // The library the build made of plug-in target `name`: <build>/lib/lib<name>.so.
    static std::string BuiltPlugin(const std::string& name);
    // True when the library at `path` is loaded in this process right now.
    static bool IsLoaded(const std::string& path);

    // dlopen (RTLD_NOW | RTLD_LOCAL) and bind the exports by name. Loaded() tells whether
    // the library opened and has init and getInfo; Error() says why not.
    PluginLoader(const std::string& path, RecordingHost& host);
    // Calls finish unless it was called, then unloads.
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    bool Loaded() const { return handle && init && getInfo; }
    const std::string& Error() const { return error; }
    const std::string& Path() const { return path; }
    void* Handle() const { return handle; }
    RecordingHost& Host() const { return host; }
    bool HasFinish() const { return finish != nullptr; }
    bool HasNotify() const { return registerNotify != nullptr; }

    // getInfo's list.
    std::vector<Value> Info();
    // init for one device on the host (the name as the server passes it: a 64-byte buffer).
    // An exception init throws passes to the caller.
    DLLDriver* Init(const std::string& device, int id);
    // registerResponseNotify; false without the export.
    bool RegisterNotify(ResponseNotifyFunc notify, void* context);
    // finish's result; -1 without the export or the library.
    int Finish();
    // dlclose; true when it succeeded or nothing was loaded.
    bool Unload();

  private:
    std::string path;
    RecordingHost& host;
    std::string error;
    void* handle = nullptr;
    InitFunc init = nullptr;
    GetInfoFunc getInfo = nullptr;
    FinishFunc finish = nullptr;
    RegisterResponseNotifyFunc registerNotify = nullptr;
    bool finished = false;
};

}  // namespace velt_test
