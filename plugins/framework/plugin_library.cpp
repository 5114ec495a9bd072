// The library-wide objects of a plug-in, its load and unload steps, and the routing of
// parameter value buffers through the host's heap.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "driver_skeleton.h"
#include "velt/memory.h"
#include "velt/version.h"
#include "worker_abandon.h"

// Declared before the table so that it outlives every driver.
VECTOR_PARAMETERS lstEmptyParameters;
LST<CDriverSkeleton, 100> lstCDriverSkeleton;
std::atomic<int> iActiveThreads{0};
std::atomic<VeltServer*> pServer{nullptr};
std::atomic<int> iWorkerStopWaitMs{10000};

namespace {

// Attach: the version reader reads this library's own version block.
__attribute__((constructor)) void LibraryAttach() {
    SelectModuleOf(reinterpret_cast<const void*>(&LibraryAttach));
}

// Detach. A static object defined after the driver table, so that it runs before the
// table and the empty list are destroyed, both when the library is unloaded and at
// process exit (where destructor functions would run after the static objects).
struct LibraryDetach {
    ~LibraryDetach() {
        WaitForWorkers();
        DeleteDrivers();
    }

    // No worker of this library may run on once its code is gone. Finished drivers have
    // no worker left, so this returns at once after finish; drivers that were never
    // finished are told to stop first, and the wait is bounded.
    static void WaitForWorkers() {
        {
            std::lock_guard<LST<CDriverSkeleton, 100>> g(lstCDriverSkeleton);
            for (int i = 0; i < lstCDriverSkeleton.Count(); ++i) {
                CDriverSkeleton* d = lstCDriverSkeleton.Get(i);
                if (!d->bStop) d->RequestStop();
            }
        }
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(iWorkerStopWaitMs.load());
        while (iActiveThreads.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // The table's clean-up: drivers are deleted last to first, except one whose worker is
    // still running (its library is pinned, so a real unload never gets here; at process
    // exit it is simply not deleted).
    static void DeleteDrivers() {
        for (;;) {
            CDriverSkeleton* d;
            {
                std::lock_guard<LST<CDriverSkeleton, 100>> g(lstCDriverSkeleton);
                int n = lstCDriverSkeleton.Count();
                if (n == 0) break;
                d = lstCDriverSkeleton.Get(n - 1);
                lstCDriverSkeleton.Detach(d);
            }
            if (d->Abandoned()) continue;
            d->bCancelCommand = true;
            d->RequestStop();
            if (!d->WaitWorker(iWorkerStopWaitMs.load())) {
                AbandonWorker(*d);
                continue;
            }
            delete d;
        }
    }
} libraryDetach;

}  // namespace

// Drivers whose worker was left running: never deleted, and kept reachable here.
CDriverSkeleton* abandonedDrivers[100];
std::atomic<int> abandonedCount{0};

void AbandonWorker(CDriverSkeleton& driver) {
    driver.MarkAbandoned();
    int slot = abandonedCount.fetch_add(1);
    if (slot < 100) abandonedDrivers[slot] = &driver;
    if (driver.thread.joinable()) driver.thread.detach();
    // Keep this library mapped for the rest of the process: dlopen of itself, never
    // closed, marked not to be deleted.
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&AbandonWorker), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    char text[200];
    snprintf(text, sizeof text,
             "Device %s: worker thread still running %d ms after it was told to stop; "
             "left running, library kept loaded",
             driver.szDeviceName, iWorkerStopWaitMs.load());
    if (driver.pHost) driver.pHost->writeLog(text);
}

// Value buffers of parameters live in the host's heap (the server's allocator). Before
// any driver exists there is no host yet; the server's heap is the C heap then.
void* ServerAlloc(size_t size) {
    VeltServer* host = pServer.load();
    if (host) return host->allocMem(static_cast<int>(size));
    return std::malloc(size > 0 ? size : 1);
}

void ServerFree(void* p) {
    if (!p) return;
    VeltServer* host = pServer.load();
    if (host)
        host->freeMem(p);
    else
        std::free(p);
}

void AddTextParameter(VECTOR_PARAMETERS& list, const char* name, const char* value) {
    PARAMETER p(name, value);
    list.Add(&p);
}

void AddBinaryParameter(VECTOR_PARAMETERS& list, const char* name, const void* bytes, int length) {
    // A value of megabytes (a photo) is copied once, into the parameter the list keeps.
    AddNewParameter(list, new PARAMETER(name, bytes, length));
}

void AddNewParameter(VECTOR_PARAMETERS& list, PARAMETER* parameter) {
    // Held here while it is added, so that the list shares it rather than store a copy.
    parameter->AddRef();
    list.Add(parameter);
    if (parameter->Release() == 0) delete parameter;  // the list was full
}

void AddStateStatus(VECTOR_PARAMETERS& status, int state) {
    AddTextParameter(status, "Value", state == 0 ? "Error" : state == 1 ? "Ready" : "Busy");
}
