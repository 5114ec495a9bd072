// Change notifications on registry keys. One thread per process watches the registry file's
// folder with inotify while any watch exists; writes made by this process notify at once.
// Each watch compares the part of the registry it covers between the version it last saw
// and the current one.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/registry.h"
#include "platform/registry_store.h"

namespace reg {

using format::Hive;
using format::Lower;

struct KeyWatch::State {
    std::string key;  // lower-case full path
    bool subtree = false;
    Filter filter = Filter::Names;
    Event* event = nullptr;
    std::shared_ptr<const Hive> baseline;  // the version compared against
    bool signalled = false;
};

namespace {

bool IsRootPath(const std::string& lowerFull) {
    return lowerFull.find('\\') == std::string::npos;
}

// What a watch looks at in one version of the registry, in a comparable form.
struct Region {
    bool exists = false;
    std::vector<std::string> names;  // subkey paths (Names)
    std::vector<std::tuple<std::string, std::string, int, std::string, uint32_t>> values;

    bool operator==(const Region& o) const {
        return exists == o.exists && names == o.names && values == o.values;
    }
};

void AddValues(Region& r, const std::string& path, const format::KeyNode& node) {
    for (const Value& v : node.values)
        r.values.emplace_back(path, Lower(v.name), static_cast<int>(v.type), v.text, v.dword);
}

Region RegionOf(const Hive& hive, const KeyWatch::State& w) {
    Region r;
    auto self = hive.find(w.key);
    r.exists = IsRootPath(w.key) || self != hive.end();
    if (w.filter == Filter::Values && self != hive.end()) AddValues(r, w.key, self->second);
    std::string prefix = w.key + "\\";
    for (auto it = hive.lower_bound(prefix);
         it != hive.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        bool direct = it->first.find('\\', prefix.size()) == std::string::npos;
        if (!w.subtree && !direct) continue;
        if (w.filter == Filter::Names)
            r.names.push_back(it->first);
        else if (w.subtree)
            AddValues(r, it->first, it->second);
    }
    std::sort(r.values.begin(), r.values.end());
    return r;
}

bool Differs(const Hive& a, const Hive& b, const KeyWatch::State& w) {
    return &a != &b && !(RegionOf(a, w) == RegionOf(b, w));
}

class Notifier {
  public:
    static Notifier& Get() {
        static Notifier n;
        return n;
    }

    ~Notifier() {
        if (thread.joinable()) {
            stop->Set();
            thread.join();
        }
    }

    // The folder is watched before Add returns, so no change by another program made after
    // it is missed.
    void Add(const std::shared_ptr<KeyWatch::State>& w) {
        std::lock_guard<std::mutex> lock(m);
        watches.push_back(w.get());
        if (!thread.joinable()) {
            stop = std::make_shared<Event>(true);
            thread = std::thread(&Notifier::Run, this, WatchFolder(RegistryPath()), stop);
        }
    }

    void Remove(KeyWatch::State* w) {
        std::thread ending;
        std::shared_ptr<Event> stopping;
        {
            std::lock_guard<std::mutex> lock(m);
            watches.erase(std::remove(watches.begin(), watches.end(), w), watches.end());
            if (watches.empty() && thread.joinable()) {
                ending = std::move(thread);
                stopping = std::move(stop);
            }
        }
        if (ending.joinable()) {
            stopping->Set();
            ending.join();
        }
    }

    // Compares every watch against the current registry.
    void Notify() {
        std::lock_guard<std::mutex> lock(m);
        if (watches.empty()) return;
        auto now = store::Current();
        for (KeyWatch::State* w : watches) {
            if (w->signalled) continue;  // keeps the version it was signalled against
            if (Differs(*w->baseline, *now, *w)) {
                w->signalled = true;
                w->event->Set();
            }
            w->baseline = now;
        }
    }

    void Rearm(KeyWatch::State* w) {
        std::lock_guard<std::mutex> lock(m);
        w->event->Reset();
        w->signalled = false;
        auto now = store::Current();
        // A change made after the wake-up and before this call is not lost.
        if (Differs(*w->baseline, *now, *w)) {
            w->signalled = true;
            w->event->Set();
        }
        w->baseline = now;
    }

  private:
    // An inotify descriptor watching the registry file's folder, or -1.
    struct Folder {
        int fd = -1;
        std::string base;
    };

    static Folder WatchFolder(const std::string& path) {
        Folder f;
        std::string dir;
        store::SplitPath(path, &dir, &f.base);
        f.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (f.fd >= 0 && inotify_add_watch(f.fd, dir.c_str(),
                                           IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM |
                                               IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
            close(f.fd);
            f.fd = -1;
        }
        return f;
    }

    void Run(Folder folder, std::shared_ptr<Event> stopEvent) {
        int fd = folder.fd;
        const std::string& base = folder.base;
        for (;;) {
            pollfd p[2] = {{stopEvent->Fd(), POLLIN, 0}, {fd, POLLIN, 0}};
            int rc = poll(p, fd >= 0 ? 2 : 1, -1);
            if (rc < 0 && errno != EINTR) break;
            if (p[0].revents & POLLIN) break;
            if (fd < 0 || !(p[1].revents & POLLIN)) continue;
            bool relevant = false;
            alignas(inotify_event) char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) {
                for (char* q = buf; q < buf + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(q);
                    if ((ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) ||
                        (ev->len > 0 && base == ev->name))
                        relevant = true;
                    q += sizeof(inotify_event) + ev->len;
                }
            }
            if (relevant) Notify();
        }
        if (fd >= 0) close(fd);
    }

    std::mutex m;
    std::vector<KeyWatch::State*> watches;
    std::thread thread;
    std::shared_ptr<Event> stop;
};

}  // namespace

namespace store {
void NotifyWatches() {
    Notifier::Get().Notify();
}
}  // namespace store

KeyWatch::KeyWatch(const std::string& key, bool subtree, Filter filter) {
    auto now = store::Current();
    std::string lower = store::LowerFullPath(key);
    if (!IsRootPath(lower) && !now->count(lower)) return;
    state = std::make_shared<State>();
    state->key = lower;
    state->subtree = subtree;
    state->filter = filter;
    state->event = &event;
    state->baseline = now;
    ok = true;
    Notifier::Get().Add(state);
    // A change between the first look and the start of the folder watch counts too.
    Notifier::Get().Notify();
}

KeyWatch::~KeyWatch() {
    if (state) Notifier::Get().Remove(state.get());
}

void KeyWatch::Rearm() {
    if (state)
        Notifier::Get().Rearm(state.get());
    else
        event.Reset();
}

}  // namespace reg
