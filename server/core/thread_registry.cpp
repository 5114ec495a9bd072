// The registry watcher: reloads the plug-in set when device subkeys come or go, and reloads
// a device whose own settings changed once no local client holds its library.
#include <errno.h>
#include <poll.h>

#include <mutex>
#include <set>
#include <vector>

#include "core/globals.h"
#include "core/server_threads.h"
#include "host/library_unit.h"
#include "host/loader.h"
#include "log/log_file.h"
#include "platform/registry.h"

namespace {

const int kWaitMs = 1000;
const int kSettleMs = 200;

// Unloads every device whose settings changed and whose library has no local owner now;
// the others are looked at again on the next pass. True when something was unloaded, so
// the next scan loads it again at once.
bool ReloadChangedDevices() {
    std::vector<VELTDriver*> drivers;
    {
        std::lock_guard<LST<VELTDriver, 100>> g(lstVELTDriver);
        for (int i = 0; i < lstVELTDriver.Count(); ++i) drivers.push_back(lstVELTDriver.Get(i));
    }
    std::set<VELTDriver*> removed;
    bool any = false;
    for (VELTDriver* d : drivers) {
        if (removed.count(d) || !d->ConfigChanged() || UnitHasLocalOwner(d)) continue;
        if (hStopEvent.Wait(kSettleMs)) return any;
        if (UnitHasLocalOwner(d)) continue;
        theLog.WriteLine("Device %s settings changed: reloading", d->DeviceName());
        for (VELTDriver* sibling : LibraryUnit(d)) removed.insert(sibling);
        removed.insert(d);
        if (RemoveLibraryUnit(d) > 0) any = true;
    }
    return any;
}

}  // namespace

unsigned ThreadRegistry(void* arg) {
    reg::KeyWatch* armed = static_cast<reg::KeyWatch*>(arg);
    if (!armed || !armed->Ok()) {
        theLog.WriteLine("Error in RegOpenKeyEx.");
        return 0;
    }
    reg::KeyWatch& watch = *armed;
    bool rescan = false;
    while (!hStopEvent.IsSet()) {
        bool changed = rescan;
        if (!changed) {
            pollfd fds[2] = {{watch.Fd(), POLLIN, 0}, {hStopEvent.Fd(), POLLIN, 0}};
            int n = poll(fds, 2, kWaitMs);
            if (n < 0 && errno != EINTR) {
                theLog.WriteLine("Error in WaitForSingleObject.");
                return 0;
            }
            if (hStopEvent.IsSet()) break;
            changed = watch.Signalled();
        }
        if (changed) {
            theLog.WriteLine("Registry change detected.");
            // Re-armed before the scan, so a change made during the scan is not lost.
            watch.Rearm();
            LoadDrivers();
        }
        rescan = ReloadChangedDevices();
    }
    return 0;
}
