/*
 * Plays the server's side for plug-in tests. ServerAlloc and ServerFree go to the host chosen with
 * UseHost, or to malloc and free when none is set, so a test sets its host before a plug-in's
 * buffers are made. Plugin then loads the library and looks up its exports, and the other helpers
 * invoke actions on the driver, poll for responses or conditions with a time limit and turn
 * parameter lists into maps.
 */
#include "plugin_harness.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "velt/memory.h"

namespace {
std::atomic<velt_test::RecordingHost*> currentHost{nullptr};
}

void* ServerAlloc(size_t size) {
    velt_test::RecordingHost* h = currentHost.load();
    return h ? h->allocMem(static_cast<int>(size)) : std::malloc(size ? size : 1);
}

// Frees through the host set now, not the one that allocated, so UseHost must not switch hosts
// while buffers are still in use.
void ServerFree(void* p) {
    if (!p) return;
    velt_test::RecordingHost* h = currentHost.load();
    if (h)
        h->freeMem(p);
    else
        std::free(p);
}

namespace skeleton_test {

void UseHost(velt_test::RecordingHost* host) {
    currentHost = host;
}

// When the library cannot be loaded, handle and the function pointers stay null; a missing export
// leaves only its own pointer null.
Plugin::Plugin(const char* path) {
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    init = reinterpret_cast<InitFunc>(dlsym(handle, "init"));
    getInfo = reinterpret_cast<GetInfoFunc>(dlsym(handle, "getInfo"));
    finish = reinterpret_cast<FinishFunc>(dlsym(handle, "finish"));
    registerNotify = reinterpret_cast<RegisterResponseNotifyFunc>(
        dlsym(handle, REGISTER_RESPONSE_NOTIFY_EXPORT));
}

Plugin::~Plugin() {
    Unload();
}

void Plugin::Unload() {
    if (handle) dlclose(handle);
    // Lets the destructor run after an explicit Unload without closing twice.
    handle = nullptr;
}

bool Plugin::IsLoaded(const char* path) {
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    // A successful RTLD_NOLOAD open adds a reference, which would keep the library loaded if not
    // given back.
    dlclose(h);
    return true;
}

std::map<std::string, std::string> Values(VECTOR_PARAMETERS& list) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < list.Count(); ++i) {
        PARAMETER* p = list.Get(i);
        int n = p->length;
        // A text of length 4 holding abc and its NUL gives 3 bytes; binary data keeps a final
        // zero.
        if (!p->IsBinary() && n > 0 && p->data[n - 1] == '\0') --n;
        out[p->name] = std::string(p->data ? p->data : "", static_cast<size_t>(n));
    }
    return out;
}

std::string StatusValue(DLLDriver* driver, const char* name) {
    VECTOR_PARAMETERS status;
    driver->getStatus(status);
    PARAMETER* p = status.Find(name);
    return p && p->data ? std::string(p->data) : std::string("<none>");
}

bool Collect(DLLDriver* driver, Response& out, Ms timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char action[64] = {};
        VECTOR_PARAMETERS params;
        int code = -1;
        // Tried before the clock is read, so a timeout of 0 still gets one attempt.
        if (driver->getResponse(action, params, code, true)) {
            out.action = action;
            out.code = code;
            out.params = Values(params);
            for (int i = 0; i < params.Count(); ++i)
                out.types[params.Get(i)->name] = params.Get(i)->type;
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(Ms(2));
    }
}

void Invoke(DLLDriver* driver, const char* action,
            const std::map<std::string, std::string>& params) {
    VECTOR_PARAMETERS list;
    for (const auto& kv : params) {
        PARAMETER p(kv.first.c_str(), kv.second.c_str());
        list.Add(&p);
    }
    driver->invoke(action, list);
}

bool WaitUntil(const std::function<bool()>& condition, Ms timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(Ms(2));
    }
    return true;
}

int CountLog(velt_test::RecordingHost& host, const std::string& part) {
    int n = 0;
    for (const std::string& line : host.LogLines())
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace skeleton_test
