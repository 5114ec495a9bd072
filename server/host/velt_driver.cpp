// The plug-in proxy: loading, version check, export binding, device id, settings watch,
// ownership and forwarding to the plug-in's driver.
#include "host/velt_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/client.h"
#include "host/host_callbacks.h"
#include "host/module_trust.h"
#include "log/log_file.h"
#include "platform/registry.h"
#include "velt/errcode.h"
#include "velt/exception_text.h"
#include "velt/version.h"

// Opens one device's plug-in library, creates its driver and passes the server's calls on to it.
// The constructor runs Load, whose steps build on each other: the library is accepted and its
// exports bound before the device gets its id, and init needs that id. The outcome stays in
// bLoaded and pDriver, and forwarding to the driver is skipped while pDriver is null. Proxies of
// one library share its handle and a holder count, which tells the destructor whether to call
// finish. The two owner slots are separate atomics, so ownership takes no lock.
struct VELTDriver::ConfigWatch {
    explicit ConfigWatch(const std::string& path) : watch(path, true, reg::Filter::Values) {}
    reg::KeyWatch watch;
};

namespace {

const int kFirstId = 100;

// Guards the two values below as a pair, so a callback is not registered with another callback's
// context.
std::mutex hookLock;
ResponseNotifyFunc responseNotify = nullptr;
void* responseNotifyContext = nullptr;

// How many proxies hold each accepted library. finish stops every driver of a library, so
// only the last proxy of a library calls it.
std::mutex holdersLock;
// Keyed by the dlopen handle, which is the same for every proxy that opened the same library.
std::map<const void*, int> holders;

void Hold(const void* library) {
    std::lock_guard<std::mutex> g(holdersLock);
    ++holders[library];
}

// True when the caller was the last holder.
bool LetGo(const void* library) {
    std::lock_guard<std::mutex> g(holdersLock);
    auto it = holders.find(library);
    if (it == holders.end()) return true;
    if (--it->second > 0) return false;
    holders.erase(it);
    return true;
}

// One number of a dotted version: digits with optional blanks around them.
bool ParseNumber(const std::string& piece, long& value) {
    size_t i = 0, n = piece.size();
    while (i < n && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    size_t start = i;
    while (i < n && piece[i] >= '0' && piece[i] <= '9') ++i;
    // At least one digit is required, and at most nine, so the value fits even a 32-bit long.
    if (i == start || i - start > 9) return false;
    value = strtol(piece.substr(start, i - start).c_str(), nullptr, 10);
    while (i < n && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    // Anything left over refuses the piece: " 12 " gives 12, while "1 2" stops at the 2 and fails.
    return i == n;
}

// The path dlopen is given: a bare file name is taken from the current folder when a file
// of that name is there, else found through the system's library search.
std::string LibraryFile(const char* path) {
    // dlopen does not search the current folder for a bare name; the "./" makes it open that very
    // file.
    if (strchr(path, '/') == nullptr && access(path, F_OK) == 0) return std::string("./") + path;
    return path;
}

}  // namespace

// Only stores the pair. Libraries already loaded keep what they were given, since Load hands it
// over once.
void VELTDriver::SetResponseNotify(ResponseNotifyFunc notify, void* context) {
    std::lock_guard<std::mutex> g(hookLock);
    responseNotify = notify;
    responseNotifyContext = context;
}

bool VELTDriver::VersionAccepted(const char* dottedVersion) {
    static const long kMinimum[4] = {1, 1, 2, 0};
    if (!dottedVersion || !*dottedVersion) return false;
    long numbers[4] = {0, 0, 0, 0};
    std::string text(dottedVersion);
    size_t start = 0;
    for (int k = 0;; ++k) {
        // Tested before the piece is parsed, so numbers[4] is never written.
        if (k == 4) return false;  // more than four numbers
        size_t dot = text.find('.', start);
        // Without a further dot the piece runs to the end of the text. A trailing dot, as in
        // "1.1.", leaves an empty piece, which ParseNumber refuses.
        std::string piece = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (!ParseNumber(piece, numbers[k])) return false;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    for (int k = 0; k < 4; ++k)
        if (numbers[k] != kMinimum[k]) return numbers[k] > kMinimum[k];
    return true;
}

VELTDriver::VELTDriver(VeltServer* aHost, const char* deviceName, const char* libraryPath)
    : host(aHost) {
    CopyName(szName, deviceName);
    Load(libraryPath ? libraryPath : "");
}

void VELTDriver::Load(const char* libraryPath) {
    std::string file = LibraryFile(libraryPath);
    if (TrustedModulesRequired()) {
        // The file checked is the file loaded: found here, opened by its full path.
        char cwd[4096];
        file = PluginFile(libraryPath, getcwd(cwd, sizeof cwd) ? cwd : "");
        if (file.empty()) {
            theLog.WriteLine("Error: %d/%d Dispositivo %s no se pudo cargar. DLL: %s no encontrada",
                             0, ENOENT, szName, libraryPath);
            return;
        }
        std::string refusal = ModuleRefusal(file);
        if (!refusal.empty()) {
            ReportModuleRefusal(std::string("Device ") + szName, refusal);
            return;
        }
    }
    // Clears any earlier error, so that the reason read after a failure belongs to this dlopen.
    dlerror();
    errno = 0;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call. RTLD_LOCAL
    // keeps the plug-ins' symbols apart, as they all export the same names.
    hModule = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!hModule) {
        // Saved first, because the calls that follow may change errno.
        int error = errno;
        const char* reason = dlerror();
        theLog.WriteLine("Error: %d/%d Dispositivo %s no se pudo cargar. DLL: %s no encontrada", 0,
                         error, szName, libraryPath);
        if (reason) theLog.WriteLine("%s", reason);
        return;
    }

    SelectModule(hModule);
    const char* version = GetProductVersion();
    if (!VersionAccepted(version)) {
        theLog.WriteLine("Error: Version de dispositivo obsoleta (%s %s). DLL: %s no usada", szName,
                         version, libraryPath);
        SelectModule(nullptr);
        dlclose(hModule);
        // The destructor stops at a null handle, so it neither closes the library twice nor lets
        // go of one that Hold never counted.
        hModule = nullptr;
        return;
    }
    SelectModule(nullptr);
    // From here on the handle stays set, even when Bind or init fails, so the destructor's LetGo
    // and dlclose match this Hold and the dlopen.
    Hold(hModule);

    bLoaded = true;
    if (!Bind(libraryPath)) return;
    if (TrustedModulesRequired()) {
        // Before init, which may open the maker's library.
        auto registerCheck =
            reinterpret_cast<RegisterModuleCheckFunc>(dlsym(hModule, REGISTER_MODULE_CHECK_EXPORT));
        if (registerCheck) registerCheck(&CheckPluginModule);
    }

    iId = AllocateId();
    snprintf(szId, sizeof szId, "%d", iId);
    int failure = 0;
    try {
        pDriver = pfnInit(host, iId, szName);
        if (!pDriver) failure = ERR_OPERATION_FAILURE;
    } catch (int code) {
        // A handler does not convert types, so an ERRCODE thrown by the plug-in needs its own
        // clause below.
        failure = code;
    } catch (ERRCODE code) {
        failure = code;
    } catch (...) {
        failure = -1;
    }
    // The second test catches a plug-in that throws the number 0: failure is then 0, yet there is
    // no driver.
    if (failure != 0 || !pDriver) {
        theLog.WriteLine("Dispositivo %s no se pudo cargar. Error %d: %s", szName, failure,
                         GetErrorText(failure));
        pDriver = nullptr;
        bLoaded = false;
        return;
    }

    auto registerNotify = reinterpret_cast<RegisterResponseNotifyFunc>(
        dlsym(hModule, REGISTER_RESPONSE_NOTIFY_EXPORT));
    // The export is optional; a library without it loads all the same.
    if (registerNotify) {
        std::lock_guard<std::mutex> g(hookLock);
        if (responseNotify) registerNotify(responseNotify, responseNotifyContext);
    }

    // Started last, so the "ID" that AllocateId may write to this same key does not count as a
    // settings change.
    WatchConfig();
}

// The lookups stop at the first missing export and leave the later pointers null. Since finish
// comes last, any failure here means the destructor has no finish to call.
bool VELTDriver::Bind(const char* libraryPath) {
    const char* missing = nullptr;
    if (!(pfnGetInfo = reinterpret_cast<GetInfoFunc>(dlsym(hModule, "getInfo"))))
        missing = GETINFO_SIGNATURE;
    else if (!(pfnInit = reinterpret_cast<InitFunc>(dlsym(hModule, "init"))))
        missing = INIT_SIGNATURE;
    else if (!(pfnFinish = reinterpret_cast<FinishFunc>(dlsym(hModule, "finish"))))
        missing = FINISH_SIGNATURE;
    if (!missing) return true;
    theLog.WriteLine("Dispositivo %s no se pudo cargar. Funci\xF3n: %s no encontrada en %s", szName,
                     missing, libraryPath);
    bLoaded = false;
    return false;
}

// A stored "ID" is reused, so a device keeps its number from one load to the next. Otherwise it
// takes "NEXT_ID" and moves that on: with neither stored, the first device gets 100 and "NEXT_ID"
// becomes 101, which the next new device takes.
int VELTDriver::AllocateId() {
    int id = 0;
    if (host->getInt(szName, "ID", &id)) return id;
    if (!host->getInt(nullptr, "NEXT_ID", &id)) id = kFirstId;
    host->setInt(nullptr, "NEXT_ID", id + 1);
    host->setInt(szName, "ID", id);
    return id;
}

// A watch that cannot be set up does not fail the load: the device stays usable, but ConfigChanged
// keeps answering false.
void VELTDriver::WatchConfig() {
    try {
        configWatch.reset(new ConfigWatch(HostCallbacks::SectionPath(szName)));
        if (!configWatch->watch.Ok()) configWatch.reset();
    } catch (...) {
        configWatch.reset();
    }
    if (!configWatch)
        theLog.WriteLine("No se detectaran cambios en la configuraci\xF3n de dispositivo %s",
                         szName);
}

VELTDriver::~VELTDriver() {
    configWatch.reset();
    if (!hModule) return;
    // LetGo comes first in the condition so that the count drops even without a finish. The call
    // must precede dlclose, as its code lives in the library.
    if (LetGo(hModule) && pfnFinish) Shielded("finish", [&] { pfnFinish(); });
    dlclose(hModule);
}

// ---- forwarding ------------------------------------------------------------------------

// An exception escaping the plug-in never unwinds through the server: it is logged, and the
// slot gives its failure value.
template <class Call>
bool VELTDriver::Shielded(const char* slot, Call call) {
    return RunCatching(call, [&](const std::string& what) {
        theLog.WriteLine("Device %s: %s failed: %s", szName, slot, what.c_str());
    });
}

const char* VELTDriver::getDeviceSN() {
    const char* serial = nullptr;
    if (pDriver) Shielded("getDeviceSN", [&] { serial = pDriver->getDeviceSN(); });
    return serial;
}

const char* VELTDriver::getDeviceName() {
    const char* name = szName;
    if (pDriver) Shielded("getDeviceName", [&] { name = pDriver->getDeviceName(); });
    return name;
}

int VELTDriver::getDeviceId() {
    int id = iId;
    if (pDriver) Shielded("getDeviceId", [&] { id = pDriver->getDeviceId(); });
    return id;
}

int VELTDriver::getStatus(VECTOR_PARAMETERS& status) {
    // No driver gives 0 and adds nothing, unlike a driver that throws, which gives one "Value"
    // entry and the result 1.
    if (!pDriver) return 0;
    // The plug-in fills a list of its own, so that a failure halfway leaves nothing of it.
    VECTOR_PARAMETERS own;
    int result = 0;
    if (Shielded("getStatus", [&] { result = pDriver->getStatus(own); })) {
        for (int i = 0; i < own.Count(); ++i) status.Add(own.Get(i));
        return result;
    }
    PARAMETER value("Value", "Error");
    status.Add(&value);
    return 1;
}

bool VELTDriver::invoke(const char* action, VECTOR_PARAMETERS& params) {
    bool posted = false;
    if (pDriver) Shielded("invoke", [&] { posted = pDriver->invoke(action, params); });
    return posted;
}

// The plug-in writes straight into the caller's outputs, so after a throw they may be half filled;
// they count only when the result is true.
bool VELTDriver::getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut,
                             bool noWait) {
    bool ready = false;
    if (pDriver)
        Shielded("getResponse",
                 [&] { ready = pDriver->getResponse(actionOut, paramsOut, codeOut, noWait); });
    return ready;
}

// Without a driver textOut is left as it was; only a throw empties it.
void VELTDriver::getErrorDescription(char* textOut, int code, const wchar_t* language) {
    if (pDriver && !Shielded("getErrorDescription",
                             [&] { pDriver->getErrorDescription(textOut, code, language); }))
        textOut[0] = '\0';
}

void VELTDriver::inicio(int threadIndex) {
    if (pDriver) Shielded("inicio", [&] { pDriver->inicio(threadIndex); });
}

void VELTDriver::fin(int threadsRunning) {
    if (pDriver) Shielded("fin", [&] { pDriver->fin(threadsRunning); });
}

void VELTDriver::readConfig() {
    if (pDriver) Shielded("readConfig", [&] { pDriver->readConfig(); });
}

void VELTDriver::process() {
    if (pDriver) Shielded("process", [&] { pDriver->process(); });
}

// Answers from the load's outcome without calling the plug-in; PluginReady asks the driver itself.
bool VELTDriver::Ready() {
    return bLoaded;
}

bool VELTDriver::PluginReady() {
    bool ready = false;
    if (pDriver) Shielded("Ready", [&] { ready = pDriver->Ready(); });
    return ready;
}

void VELTDriver::GetDiscoInfo(VECTOR_PARAMETERS& info) {
    // The library fills a list of its own, so that a failure halfway leaves nothing of it.
    VECTOR_PARAMETERS own;
    if (pfnGetInfo && Shielded("getInfo", [&] { pfnGetInfo(own); }))
        for (int i = 0; i < own.Count(); ++i) info.Add(own.Get(i));
    PARAMETER name("Name", getDeviceName());
    info.Add(&name);
    PARAMETER id("DeviceId", szId);
    info.Add(&id);
    // The entry is left out when there is no driver, when it has no serial number and when asking
    // for it threw.
    if (const char* sn = getDeviceSN()) {
        PARAMETER serial("DeviceSN", sn);
        info.Add(&serial);
    }
}

// ---- ownership -------------------------------------------------------------------------

bool VELTDriver::AttachOwner(VELTClient* client) {
    if (!client) return false;
    std::atomic<VELTClient*>& slot = client->IsRemote() ? pLinkOwner : pLocalOwner;
    VELTClient* expected = nullptr;
    // Test and set are one atomic step, so of two clients attaching at once only one gets the
    // slot.
    return slot.compare_exchange_strong(expected, client);
}

bool VELTDriver::DetachOwner(VELTClient* client) {
    if (!client) return false;
    VELTClient* expected = client;
    if (pLinkOwner.compare_exchange_strong(expected, nullptr)) return true;
    // The failed exchange above overwrote expected with the link slot's content; without this
    // reset the local slot would be compared with the wrong client.
    expected = client;
    return pLocalOwner.compare_exchange_strong(expected, nullptr);
}

VELTClient* VELTDriver::GetOwner() const {
    // The slots are read one after the other, so the answer may be out of date if a client
    // attaches or detaches meanwhile.
    VELTClient* local = pLocalOwner.load();
    return local ? local : pLinkOwner.load();
}

bool VELTDriver::IsOwner(VELTClient* client) const {
    if (client == AllClients()) return pLocalOwner.load() != nullptr;
    // The null test matters: an empty slot holds nullptr and would otherwise match a null client.
    return client && (pLocalOwner.load() == client || pLinkOwner.load() == client);
}

bool VELTDriver::ConfigChanged() {
    return configWatch && configWatch->watch.Signalled();
}
