/*
 * Plays the server for a plug-in library. A loader enters its host in heapHosts and binds the
 * exports, Init hands out a driver, and Invoke and Collect carry requests in and answers out as
 * plain values. ServerAlloc and ServerFree look up the newest host on each call, so a block should
 * be freed while the host that gave it is still the newest. Drivers are code of the loaded library
 * and must not be used after Unload.
 */
#include "plugin_loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "velt/memory.h"

namespace velt_test {

namespace {

// Hosts of the live loaders, newest last: the test program's heap.
std::mutex heapLock;
// Guarded by heapLock. The key is the loader and not the host, since several loaders may share one
// host.
std::vector<std::pair<const PluginLoader*, RecordingHost*>> heapHosts;

// The lock covers the lookup alone. The caller uses the host after it is released, so the host
// must outlive such calls from other threads.
RecordingHost* HeapHost() {
    std::lock_guard<std::mutex> g(heapLock);
    return heapHosts.empty() ? nullptr : heapHosts.back().second;
}

}  // namespace

}  // namespace velt_test

void* ServerAlloc(size_t size) {
    velt_test::RecordingHost* h = velt_test::HeapHost();
    // malloc(0) may return null, so a size of 0 asks for 1 byte and null keeps meaning failure.
    return h ? h->allocMem(static_cast<int>(size)) : std::malloc(size ? size : 1);
}

void ServerFree(void* p) {
    if (!p) return;
    velt_test::RecordingHost* h = velt_test::HeapHost();
    if (h)
        h->freeMem(p);
    else
        std::free(p);
}

namespace velt_test {

// The first of several equal names wins here, unlike in ByName. The pointer goes into params and
// dies when that vector changes.
const Value* Response::Find(const std::string& name) const {
    for (const Value& v : params)
        if (v.name == name) return &v;
    return nullptr;
}

std::map<std::string, std::string> Response::ByName() const {
    std::map<std::string, std::string> out;
    for (const Value& v : params) out[v.name] = v.bytes;
    return out;
}

std::vector<Value> Values(VECTOR_PARAMETERS& list) {
    std::vector<Value> out;
    for (int i = 0; i < list.Count(); ++i) {
        PARAMETER* p = list.Get(i);
        Value v;
        v.name = p->name;
        v.type = p->type;
        // Null data or a length of zero or less counts as empty, so nothing is read through data.
        size_t n = p->length > 0 && p->data ? static_cast<size_t>(p->length) : 0;
        if (!p->IsBinary()) {
            // Text "abc" with length 4 has its NUL at data[3], so n drops to 3. With length 3,
            // data[2] is 'c': missingNul is set and the three bytes stay. An empty length counts
            // as missing too.
            v.missingNul = n == 0 || p->data[n - 1] != '\0';
            if (!v.missingNul) --n;
        }
        v.bytes.assign(p->data ? p->data : "", n);
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Texts(const std::vector<Value>& values) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Value& v : values) out.emplace_back(v.name, v.bytes);
    return out;
}

bool Invoke(DLLDriver* driver, const std::string& action, const Params& params) {
    VECTOR_PARAMETERS list;
    for (const auto& kv : params) {
        PARAMETER p(kv.first.c_str(), kv.second.c_str());
        list.Add(&p);
    }
    return driver->invoke(action.c_str(), list);
}

bool Collect(DLLDriver* driver, Response& out, Ms wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        char action[64] = {};
        VECTOR_PARAMETERS params;
        int code = -1;
        // The deadline is checked after this poll, so a wait of 0 still asks once.
        if (driver->getResponse(action, params, code, true)) {
            out.received = true;
            out.action = action;
            out.code = code;
            out.params = Values(params);
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(Ms(1));
    }
}

Response Call(DLLDriver* driver, const std::string& action, const Params& params, Ms wait) {
    Response r;
    Invoke(driver, action, params);
    // A timeout leaves r at its defaults, received false and code -1.
    Collect(driver, r, wait);
    return r;
}

std::vector<Value> Status(DLLDriver* driver) {
    VECTOR_PARAMETERS status;
    driver->getStatus(status);
    return Values(status);
}

std::string StatusValue(DLLDriver* driver, const std::string& name) {
    for (const Value& v : Status(driver))
        if (v.name == name) return v.bytes;
    return "<none>";
}

bool WaitUntil(const std::function<bool()>& condition, Ms wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(Ms(1));
    }
    return true;
}

// ---- the loader ------------------------------------------------------------------------

std::string PluginLoader::BuiltPlugin(const std::string& name) {
    return std::string(VELT_TEST_LIBDIR) + "/lib" + name + ".so";
}

bool PluginLoader::IsLoaded(const std::string& path) {
    // RTLD_NOLOAD opens nothing new, but a hit still adds a reference, which the dlclose below
    // gives back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

PluginLoader::PluginLoader(const std::string& libraryPath, RecordingHost& recordingHost)
    : path(libraryPath), host(recordingHost) {
    {
        std::lock_guard<std::mutex> g(heapLock);
        heapHosts.emplace_back(this, &host);
    }
    // Clears an older error, so that the text read below belongs to this dlopen.
    dlerror();
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        error = reason ? reason : "dlopen failed";
        return;
    }
    init = reinterpret_cast<InitFunc>(dlsym(handle, "init"));
    getInfo = reinterpret_cast<GetInfoFunc>(dlsym(handle, "getInfo"));
    finish = reinterpret_cast<FinishFunc>(dlsym(handle, "finish"));
    // finish and registerNotify may stay null without setting error; their callers check for it.
    registerNotify = reinterpret_cast<RegisterResponseNotifyFunc>(
        dlsym(handle, REGISTER_RESPONSE_NOTIFY_EXPORT));
    if (!init)
        error = "no export " INIT_SIGNATURE;
    else if (!getInfo)
        error = "no export " GETINFO_SIGNATURE;
}

PluginLoader::~PluginLoader() {
    // finish is code of the library, so it runs before dlclose. The heap entry goes last, so that
    // memory freed during both steps still reaches this host.
    if (handle && !finished) Finish();
    Unload();
    std::lock_guard<std::mutex> g(heapLock);
    // Searched by loader, because loaders need not die in reverse order of their making.
    heapHosts.erase(std::find_if(heapHosts.begin(), heapHosts.end(),
                                 [this](const auto& entry) { return entry.first == this; }));
}

std::vector<Value> PluginLoader::Info() {
    if (!getInfo) return {};
    VECTOR_PARAMETERS info;
    getInfo(info);
    return Values(info);
}

DLLDriver* PluginLoader::Init(const std::string& device, int id) {
    if (!init) return nullptr;
    char name[64];
    CopyName(name, device.c_str());
    return init(&host, id, name);
}

bool PluginLoader::RegisterNotify(ResponseNotifyFunc notify, void* context) {
    if (!registerNotify) return false;
    registerNotify(notify, context);
    return true;
}

int PluginLoader::Finish() {
    if (!handle || !finish) return -1;
    // Set before the call, so the destructor does not run finish again.
    finished = true;
    return finish();
}

bool PluginLoader::Unload() {
    if (!handle) return true;
    int result = dlclose(handle);
    // Cleared even when dlclose fails, so later calls return their fallback values instead of
    // jumping into unmapped code.
    handle = nullptr;
    init = nullptr;
    getInfo = nullptr;
    finish = nullptr;
    registerNotify = nullptr;
    return result == 0;
}

}  // namespace velt_test
