#pragma once
// The server's proxy for one configured device: loads the device's plug-in library, checks
// its version, binds its exports, gives the device its id, creates the plug-in's driver,
// watches the device's own settings key and records which clients own the device. Request
// handling reaches devices only through this class.
#include <atomic>
#include <cstdint>
#include <memory>

#include "velt/contract.h"

class VELTClient;

class VELTDriver final : public DLLDriver {
  public:
    // Loads the library named by libraryPath for the device deviceName (its settings subkey).
    // Never fails outwardly: Ready() tells whether the device is usable. A path without "/"
    // is looked up in the current folder first, then through the system's library search.
    // When only modules root alone can change may be loaded (host/module_trust.h), a file
    // that fails that check is refused, and the plug-in receives the check before init.
    VELTDriver(VeltServer* host, const char* deviceName, const char* libraryPath);
    // Closes the settings watch; when this proxy is the last one holding its library,
    // calls the library's finish; then releases the library.
    ~VELTDriver();

    VELTDriver(const VELTDriver&) = delete;
    VELTDriver& operator=(const VELTDriver&) = delete;

    // Slots 0 to 10 forward to the plug-in's driver. An exception escaping the plug-in is
    // caught and logged; the slot then gives its failure value: no serial number, the name
    // and id given at load, a status whose "Value" is "Error", false from invoke and
    // getResponse, an empty description.
    const char* getDeviceSN() override;
    const char* getDeviceName() override;
    int getDeviceId() override;
    int getStatus(VECTOR_PARAMETERS& status) override;
    bool invoke(const char* action, VECTOR_PARAMETERS& params) override;
    bool getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut,
                     bool noWait) override;
    void getErrorDescription(char* textOut, int code, const wchar_t* language) override;
    void inicio(int threadIndex) override;
    void fin(int threadsRunning) override;
    void readConfig() override;
    void process() override;
    // Slot 11: the library is loaded, accepted, bound and its init succeeded.
    bool Ready() override;

    // getInfo of the library (nothing of it when it throws), then "Name", "DeviceId" and
    // (when there is one) "DeviceSN".
    void GetDiscoInfo(VECTOR_PARAMETERS& info);

    // Ownership. The outbound link (IsRemote) takes the link slot, any other client the local
    // slot; false when that slot is already taken (by the same client too).
    bool AttachOwner(VELTClient* client);
    bool DetachOwner(VELTClient* client);
    // The local owner when there is one, else the link owner, else nullptr.
    VELTClient* GetOwner() const;
    // True when either slot holds the client. AllClients() asks whether a local owner exists.
    bool IsOwner(VELTClient* client) const;
    bool HasLocalOwner() const { return pLocalOwner.load() != nullptr; }
    static VELTClient* AllClients() { return reinterpret_cast<VELTClient*>(~uintptr_t(0)); }

    // The device's own settings (values of its key or of keys below it) changed since load.
    bool ConfigChanged();
    // The plug-in driver's own readiness (listed by Disco only when true; false when it
    // throws).
    bool PluginReady();

    // The device name given at construction (the settings subkey name).
    const char* DeviceName() const { return szName; }
    int Id() const { return iId; }
    const char* IdText() const { return szId; }
    // Identity of the loaded library: proxies that load the same file share it. nullptr
    // when no library is held.
    const void* Library() const { return hModule; }

    // Function the plug-ins call when a driver sets a response (registered through the
    // optional export registerResponseNotify after init). Set before loading devices.
    static void SetResponseNotify(ResponseNotifyFunc notify, void* context);

    // Version check: true when the dotted product version is at least 1.1.2, compared
    // number by number (missing numbers count as 0; empty or malformed text is refused).
    static bool VersionAccepted(const char* dottedVersion);

  private:
    struct ConfigWatch;

    // Runs a call into the plug-in: true when it returned, false when it threw (logged).
    template <class Call>
    bool Shielded(const char* slot, Call call);
    void Load(const char* libraryPath);
    bool Bind(const char* libraryPath);
    int AllocateId();
    void WatchConfig();

    bool bLoaded = false;
    void* hModule = nullptr;
    char szId[16] = {};
    DLLDriver* pDriver = nullptr;
    std::atomic<VELTClient*> pLocalOwner{nullptr};
    std::atomic<VELTClient*> pLinkOwner{nullptr};
    std::unique_ptr<ConfigWatch> configWatch;
    GetInfoFunc pfnGetInfo = nullptr;
    InitFunc pfnInit = nullptr;
    FinishFunc pfnFinish = nullptr;
    int iId = 0;
    VeltServer* host = nullptr;
    char szName[64] = {};
};
