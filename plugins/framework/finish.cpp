// The export finish: stops every driver of the library and waits for their workers.
#include "driver_skeleton.h"
#include "export.h"
#include "worker_abandon.h"

namespace {
// The driver at index i of the table, taken under the table's lock; none past the end.
CDriverSkeleton* DriverAt(int i) {
    std::lock_guard<LST<CDriverSkeleton, 100>> g(lstCDriverSkeleton);
    return i < lstCDriverSkeleton.Count() ? lstCDriverSkeleton.Get(i) : nullptr;
}
}  // namespace

VELT_EXPORT int finish() {
    // Every driver is told to stop first, so the workers wind down together; then each
    // one is waited for. The drivers stay in the table.
    for (int i = 0; CDriverSkeleton* d = DriverAt(i); ++i) d->RequestStop();
    for (int i = 0; CDriverSkeleton* d = DriverAt(i); ++i) {
        if (d->Abandoned()) continue;
        if (!d->WaitWorker(iWorkerStopWaitMs.load())) AbandonWorker(*d);
    }
    return 0;
}
