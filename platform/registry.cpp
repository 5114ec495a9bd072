/*
 * Keeps a registry of keys and values in a text file, with the parsed tree cached in memory. Reads
 * take a snapshot from store::Current, which parses the file again only when its identity differs
 * from the cached one. Changes go through Modify, which tries them on a copy, then locks, re-reads
 * the file, applies them, replaces the file by rename and installs the new tree in the cache.
 * Cached trees are shared as const, so a reader keeps its snapshot while a newer one takes its
 * place. Failures to load or write go to the error sink, or to stderr when none is set.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/registry_store.h"

namespace reg {

using format::Hive;
using format::KeyNode;
using format::Lower;

namespace {

// FullComponents puts this in front of the key it is given, so callers name keys relative to it.
const char kRoot[] = "HKEY_LOCAL_MACHINE";

// Identity of one version of the file: a rename puts a new inode in place, an edit in place
// changes size or modification time.
struct FileId {
    // A default FileId stands for a file that is not there. Two of them compare equal, so a
    // missing file is not looked for again by LoadFile until stat finds one.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;

    bool operator==(const FileId& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs;
    }
    bool operator!=(const FileId& o) const { return !(*this == o); }
};

FileId IdOf(const struct stat& st) {
    FileId id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

// The mutex guards all the other fields. hive is never null and is replaced as a whole, not
// edited. After a failed load, id describes the version that failed while hive may still hold the
// tree read before it.
struct Cache {
    std::mutex m;
    std::string overridePath;
    std::string path;  // file the cached tree came from
    bool loaded = false;
    FileId id;
    std::shared_ptr<const Hive> hive = std::make_shared<Hive>();
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

std::mutex& SinkLock() {
    static std::mutex m;
    return m;
}

std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

void Report(const std::string& message) {
    // The sink is copied under the lock and called after its release, so a sink that calls
    // SetErrorSink does not deadlock.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(SinkLock());
        sink = Sink();
    }
    if (sink)
        sink(message);
    else
        fprintf(stderr, "%s\n", message.c_str());
}

// Missing counts as a valid empty registry, which a write may turn into a file. BadText and
// IoError make Modify refuse to write.
enum class LoadResult { Ok, Missing, BadText, IoError };

// Reads and parses the file; id describes the version read.
LoadResult LoadFile(const std::string& path, Hive* hive, FileId* id, std::string* fault) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *id = FileId();
        if (errno == ENOENT) {
            hive->clear();
            return LoadResult::Missing;
        }
        *fault = path + ": " + strerror(errno);
        return LoadResult::IoError;
    }
    struct stat st;
    std::string text;
    // Asking the open descriptor, not the path, ties id to the very file being read, even when a
    // rename puts another in its place meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        *id = IdOf(st);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        // The loop ends at 0 for the end of the file or below 0 for an error, and only the first
        // counts as a full read.
        ok = n == 0;
    }
    // Kept before close, which may overwrite errno.
    int err = errno;
    close(fd);
    if (!ok) {
        *fault = path + ": " + strerror(err);
        return LoadResult::IoError;
    }
    format::ParseError error;
    if (!format::Parse(text, hive, &error)) {
        *fault = path + ": line " + std::to_string(error.line) + ": " + error.reason;
        return LoadResult::BadText;
    }
    return LoadResult::Ok;
}

// Any stat failure, not just a missing file, gives the default id.
FileId StatId(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FileId();
    return IdOf(st);
}

// Puts a tree that Modify has just read or written into the cache together with its id, so the
// next Current finds a match and need not parse the file. It takes the cache's mutex itself, so
// the caller must not hold it.
void Install(const std::string& path, const FileId& id, std::shared_ptr<const Hive> hive) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.m);
    c.path = path;
    c.id = id;
    c.loaded = true;
    c.hive = std::move(hive);
}

// Serialises this process's writers; the file lock serialises them with other processes.
std::mutex& WriteLock() {
    static std::mutex m;
    return m;
}

// The last write failure told (under WriteLock). Writes that fail again for the same reason
// (a folder that cannot be made fails every write) are not told again until a write has
// succeeded.
std::string& LastWriteFailure() {
    static std::string last;
    return last;
}

void ReportWriteFailure(const std::string& message) {
    if (LastWriteFailure() == message) return;
    LastWriteFailure() = message;
    Report(message);
}

// Holds an exclusive flock on a companion file, path plus ".lock", for as long as the object
// lives. The registry file itself would not do: each write renames a new inode into its place, and
// a lock on the old inode would not stop a process that opens the new one. The companion stays on
// disk afterwards.
class FileLock {
  public:
    explicit FileLock(const std::string& path) {
        fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        // A signal can interrupt the wait for the lock, so EINTR tries again; any other error
        // leaves the lock not held.
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd);
                fd = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd >= 0) close(fd);  // closing releases the lock
    }
    bool Held() const { return fd >= 0; }

  private:
    int fd = -1;
};

// Writes a temporary file beside the target and renames it over it, so a reader opening the path
// gets either the old text or the new one whole. Being in the same folder keeps the rename within
// one file system. On failure the temporary file is removed and the target is left as it was.
bool WriteAtomically(const std::string& path, const std::string& text, FileId* id) {
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);  // created with mode 0600
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        // write may take only part of the text, so done moves on by what was accepted.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    struct stat st;
    // The data is flushed before the rename, so that a crash cannot leave the name on a file whose
    // contents never reached the disk. The identity taken here stays valid because a rename keeps
    // inode, size and modification time.
    ok = ok && fsync(fd) == 0 && fstat(fd, &st) == 0;
    // close stands on the left so that it runs even when an earlier step failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    *id = IdOf(st);
    std::string dir, base;
    store::SplitPath(path, &dir, &base);
    // Flushing the folder makes the rename itself last through a crash. A failure here is not
    // reported, since the new file is already in place.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

// Creates the registry file's folder and its missing parents, each with mode 0700. False
// (errno set) when one cannot be made.
bool MakeFolder(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return true;
    if (errno != ENOENT) return false;
    std::string parent, base;
    store::SplitPath(dir, &parent, &base);
    // SplitPath gives "/" and "." back as their own parent, and the comparison stops the recursion
    // there.
    if (parent != dir && !MakeFolder(parent)) return false;
    // EEXIST means that someone else made the folder after the stat above, which serves as well.
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Re-reads the file under the lock, lets change() alter the tree and writes it back when
// it changed. change returns the operation's result and sets changed. An operation that
// changes nothing in the registry as it is now returns at once: it takes no lock, needs no
// folder and touches no file.
bool Modify(const std::function<bool(Hive&, bool&)>& change) {
    {
        // The trial runs on a copy, since the cached tree is shared. change can therefore run
        // twice, the second time on a freshly read tree, and must not carry anything over from the
        // first run.
        Hive now = *store::Current();
        bool changes = false;
        bool result = change(now, changes);
        if (!changes) return result;
    }
    bool changed = false;
    bool result = false;
    {
        // The mutex is taken before the file lock and, being declared first, released after it. It
        // also guards LastWriteFailure, which the error paths below use.
        std::lock_guard<std::mutex> writers(WriteLock());
        std::string path = RegistryPath();
        std::string dir, base;
        store::SplitPath(path, &dir, &base);
        if (!MakeFolder(dir)) {
            ReportWriteFailure("registry: " + path + ": cannot create the folder " + dir + ": " +
                               strerror(errno));
            return false;
        }
        FileLock lock(path);
        if (!lock.Held()) {
            ReportWriteFailure("registry: " + path +
                               ": cannot lock the file for writing: " + strerror(errno));
            return false;
        }
        auto hive = std::make_shared<Hive>();
        FileId id;
        std::string fault;
        LoadResult loaded = LoadFile(path, hive.get(), &id, &fault);
        if (loaded == LoadResult::BadText || loaded == LoadResult::IoError) {
            // Writing over a file that does not parse would lose whatever it holds.
            ReportWriteFailure("registry: " + fault + "; not written");
            return false;
        }
        // The watches are shown the version this write builds on before it changes: a
        // change by another program that this write undoes (a key deleted there and made
        // again here) would otherwise never reach them.
        store::NotifyWatches();
        // The answer is worked out anew, because another program may have changed the file since
        // the trial. If it has already made the same change, changed stays false and nothing is
        // written.
        result = change(*hive, changed);
        if (changed) {
            if (!WriteAtomically(path, format::Format(*hive), &id)) {
                ReportWriteFailure("registry: " + path +
                                   ": cannot write the file: " + strerror(errno));
                return false;
            }
            // Forgetting the last failure lets the same message be told again if writes start
            // failing anew.
            LastWriteFailure().clear();
        }
        // Also done when nothing was written: the tree just read may be newer than the cached one.
        Install(path, id, hive);
    }
    // Outside the block, so neither the writers' mutex nor the file lock is held during this call.
    if (changed) store::NotifyWatches();
    return result;
}

// Names are compared after Lower on both sides, and a null name means the value named "". The
// pointer leads into key.values, so it ends when that vector grows or loses an element.
Value* FindValue(KeyNode& key, const char* name) {
    std::string lower = Lower(name ? name : "");
    for (Value& v : key.values)
        if (Lower(v.name) == lower) return &v;
    return nullptr;
}

// The result points into hive, so the caller must keep the tree alive while using it.
const KeyNode* FindKey(const Hive& hive, const std::string& key) {
    auto it = hive.find(store::LowerFullPath(key));
    return it == hive.end() ? nullptr : &it->second;
}

// A key without any component of its own, such as "" or a lone backslash, is the root.
bool IsRoot(const std::string& key) {
    return store::FullComponents(key).size() == 1;
}

// Creates the key and the value as needed. An existing value keeps the spelling of its name, and
// if type and data are already equal, changed stays false and the file is not touched.
bool SetValue(const std::string& key, const char* name, const Value& v) {
    return Modify([&](Hive& hive, bool& changed) {
        KeyNode& node = format::AddKey(hive, store::FullComponents(key), false);
        node.listed = true;
        Value* existing = FindValue(node, name);
        if (!existing) {
            node.values.push_back(v);
            node.values.back().name = name ? name : "";
            changed = true;
        } else if (existing->type != v.type || existing->text != v.text ||
                   existing->dword != v.dword) {
            existing->type = v.type;
            existing->text = v.text;
            existing->dword = v.dword;
            changed = true;
        }
        return true;
    });
}

}  // namespace

namespace store {

// Empty pieces are dropped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives HKEY_LOCAL_MACHINE, A and B.
std::vector<std::string> FullComponents(const std::string& key) {
    std::vector<std::string> parts{kRoot};
    size_t start = 0;
    while (start <= key.size()) {
        size_t slash = key.find('\\', start);
        if (slash == std::string::npos) slash = key.size();
        if (slash > start) parts.push_back(key.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Builds the text under which the tree's map holds a key. Look-ups must use it, so that different
// spellings of one key meet at the same entry.
std::string LowerFullPath(const std::string& key) {
    std::string path;
    for (const std::string& p : FullComponents(key)) path += (path.empty() ? "" : "\\") + p;
    return Lower(path);
}

// The folder part is never empty, so it can be opened or created as it stands: "x.reg" gives "."
// and "x.reg", and "/x.reg" gives "/" and "x.reg".
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *base = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *base = path.substr(slash + 1);
    }
}

// Gives the tree for the file as it is now and never returns null. When a load fails, the caller
// gets the last good tree of the same path, or an empty one if this path has not been loaded
// before.
std::shared_ptr<const Hive> Current() {
    Cache& c = TheCache();
    // Fetched before the lock below, because RegistryPath takes the same mutex, which is not
    // recursive.
    std::string path = RegistryPath();
    std::string message;
    std::shared_ptr<const Hive> result;
    {
        std::lock_guard<std::mutex> lock(c.m);
        // Taken before loading, since a failed open leaves id at its default. Storing that for a
        // file that exists but cannot be opened would make every later call load it and report the
        // failure again.
        FileId now = StatId(path);
        if (c.loaded && c.path == path && c.id == now) return c.hive;
        auto hive = std::make_shared<Hive>();
        FileId id;
        std::string fault;
        LoadResult loaded = LoadFile(path, hive.get(), &id, &fault);
        // A tree read from another path must not stand in for this one, so a changed path counts
        // as a first load.
        bool first = !c.loaded || c.path != path;
        if (loaded == LoadResult::Ok || loaded == LoadResult::Missing) {
            c.hive = hive;
        } else if (first) {
            c.hive = std::make_shared<Hive>();
            message = "registry: " + fault + "; starting with an empty registry";
        } else {
            message = "registry: " + fault + "; keeping the registry read before";
        }
        // A file that cannot be read or parsed is not tried again until it changes.
        c.id = loaded == LoadResult::IoError ? now : id;
        c.path = path;
        c.loaded = true;
        result = c.hive;
    }
    // Told after the mutex is released, so a sink that reads the registry does not deadlock.
    if (!message.empty()) Report(message);
    return result;
}

}  // namespace store

// The override comes first, then a non-empty VELT_REGISTRY, then the default. It takes the cache's
// mutex, so it must not be called with that held.
std::string RegistryPath() {
    {
        Cache& c = TheCache();
        std::lock_guard<std::mutex> lock(c.m);
        if (!c.overridePath.empty()) return c.overridePath;
    }
    const char* env = getenv("VELT_REGISTRY");
    return env && *env ? env : "/etc/veltdriver/registry.reg";
}

// Only the path is changed here; the next Current sees that it differs from the cached one and
// loads the new file. An empty path ends the override.
void SetRegistryPath(const std::string& path) {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.m);
    c.overridePath = path;
}

void SetErrorSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(SinkLock());
    Sink() = std::move(sink);
}

bool KeyExists(const std::string& key) {
    // The temporary snapshot lives to the end of this expression, long enough for the pointer to
    // be compared with null.
    return IsRoot(key) || FindKey(*store::Current(), key) != nullptr;
}

bool CreateKey(const std::string& key) {
    if (IsRoot(key)) return true;
    // Opening a key that exists is a read of the cached registry (every settings read opens
    // its key): only a missing key takes the writers' lock and re-reads the file.
    if (FindKey(*store::Current(), key)) return true;
    return Modify([&](Hive& hive, bool& changed) {
        // Checked again because Modify hands in a tree it has just read, where another program may
        // have made the key already.
        if (!FindKey(hive, key)) {
            format::AddKey(hive, store::FullComponents(key), true);
            changed = true;
        }
        return true;
    });
}

// Removes the key with everything below it. False means that the key is the root, does not exist,
// or that the change could not be written.
bool DeleteKey(const std::string& key) {
    if (IsRoot(key)) return false;
    return Modify([&](Hive& hive, bool& changed) {
        std::string lower = store::LowerFullPath(key);
        if (!hive.count(lower)) return false;
        hive.erase(lower);
        std::string prefix = lower + "\\";
        // The map is ordered, so all descendants follow from here in one run. The backslash at the
        // end of the prefix matters: deleting "a\b" takes "a\b\c" along but leaves "a\bc".
        auto it = hive.lower_bound(prefix);
        while (it != hive.end() && it->first.compare(0, prefix.size(), prefix) == 0)
            it = hive.erase(it);
        // The parent stays, even when nothing else kept it in the file.
        std::vector<std::string> parent = store::FullComponents(key);
        parent.pop_back();
        // When only the root is left, there is no parent entry to keep.
        if (parent.size() > 1) format::AddKey(hive, parent, true);
        changed = true;
        return true;
    });
}

// Lists direct children only, in the map's order. A key that does not exist gives an empty list,
// just like one without sub-keys.
std::vector<std::string> SubKeys(const std::string& key) {
    auto hive = store::Current();
    std::vector<std::string> names;
    std::string prefix = store::LowerFullPath(key) + "\\";
    for (auto it = hive->lower_bound(prefix);
         it != hive->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // A further backslash after the prefix marks a deeper level: below "a", "a\b" is listed
        // and "a\b\c" is skipped.
        if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
        // The name is cut from the node's own path, not from the map key. This needs both to have
        // the same length up to that point, so Lower must not change the number of bytes.
        names.push_back(it->second.path.substr(prefix.size()));
    }
    return names;
}

std::vector<std::string> ValueNames(const std::string& key) {
    auto hive = store::Current();
    std::vector<std::string> names;
    if (const KeyNode* node = FindKey(*hive, key))
        for (const Value& v : node->values) names.push_back(v.name);
    return names;
}

// Copies the value out of the snapshot; on false, out is left untouched. A null name asks for the
// value named "".
bool GetValue(const std::string& key, const char* name, Value* out) {
    auto hive = store::Current();
    const KeyNode* node = FindKey(*hive, key);
    if (!node) return false;
    std::string lower = Lower(name ? name : "");
    for (const Value& v : node->values) {
        if (Lower(v.name) == lower) {
            *out = v;
            return true;
        }
    }
    return false;
}

bool GetString(const std::string& key, const char* name, std::string* out) {
    Value v;
    if (!GetValue(key, name, &v) || v.type != Type::Sz) return false;
    *out = v.text;
    return true;
}

bool GetDword(const std::string& key, const char* name, uint32_t* out) {
    Value v;
    if (!GetValue(key, name, &v) || v.type != Type::Dword) return false;
    *out = v.dword;
    return true;
}

// A number is reinterpreted as signed, so 0xFFFFFFFF gives -1. Text is accepted up to three
// characters: "123" gives 123, "1234" returns false, and text without leading digits, such as
// "abc", gives 0 with a true result.
bool GetInt(const std::string& key, const char* name, int* out) {
    Value v;
    if (!GetValue(key, name, &v)) return false;
    if (v.type == Type::Dword) {
        *out = static_cast<int>(v.dword);
        return true;
    }
    // Text: the characters and their NUL must fit the 4 bytes read.
    if (v.type != Type::Sz || v.text.size() + 1 > 4) return false;
    *out = static_cast<int>(strtol(v.text.c_str(), nullptr, 10));
    return true;
}

bool SetString(const std::string& key, const char* name, const std::string& text) {
    // Text with a line break is refused before the registry is looked at.
    if (text.find_first_of("\r\n") != std::string::npos) return false;
    Value v;
    v.type = Type::Sz;
    v.text = text;
    return SetValue(key, name, v);
}

bool SetDword(const std::string& key, const char* name, uint32_t value) {
    Value v;
    v.type = Type::Dword;
    v.dword = value;
    return SetValue(key, name, v);
}

// False when the key or the value is not there, or when the change could not be written.
bool DeleteValue(const std::string& key, const char* name) {
    return Modify([&](Hive& hive, bool& changed) {
        auto it = hive.find(store::LowerFullPath(key));
        if (it == hive.end()) return false;
        Value* v = FindValue(it->second, name);
        if (!v) return false;
        // Done before the value is erased, because v points into the vector and its name is still
        // needed here.
        it->second.valueComments.erase(Lower(v->name));
        // The pointer's distance from the first element gives the iterator: the third value is
        // begin() + 2.
        it->second.values.erase(it->second.values.begin() + (v - it->second.values.data()));
        it->second.listed = true;
        changed = true;
        return true;
    });
}

}  // namespace reg
