/*
 * Keeps settings, handed-out blocks, events and log lines under one mutex, so that plug-in code
 * and a test can use them from different threads. A setting is stored as a number or as text, and
 * each getter converts it to the type asked for. Find takes no lock and relies on its caller's,
 * while Put, Erase and CountSet take it themselves; the mutex is not recursive, so these must not
 * be called with it held. sendEvent and writeLog append under the lock and then wake the WaitFor
 * functions, which check their condition again.
 */
#include "recording_host.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace velt_test {

namespace {

// A null section and "" become the same map key, so both reach the root values.
std::string SectionName(const char* section) {
    return section ? section : "";
}

// Takes a decimal number only if it fills the whole text: "8100" gives 8100, while "81x" fails
// because the parse stops at the x. On failure *out keeps its value, which the getters rely on.
bool ParseInt(const std::string& text, int* out) {
    // strtol would take empty text as 0 with end at the terminator, so it has to be refused here.
    if (text.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success; a stale value would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Where long has 64 bits, 3000000000 parses without an error and only the comparison with
    // INT_MAX refuses it.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

// Two names of which neither sorts before the other are one key to the map, so "Reader" and
// "READER" share an entry.
bool RecordingHost::NoCase::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

RecordingHost::~RecordingHost() {
    // Blocks the plug-in never gave back are released here, so no pointer from allocMem may be
    // used once the host is gone.
    for (auto& b : blocks) std::free(b.first);
}

// Uses find, not operator[], so that asking for a missing name does not create it. The pointer
// leads into the map and holds only while the caller keeps the lock.
const RecordingHost::Value* RecordingHost::Find(const char* section, const char* key) const {
    if (!key) return nullptr;
    auto s = settings.find(SectionName(section));
    if (s == settings.end()) return nullptr;
    auto v = s->second.find(key);
    return v == s->second.end() ? nullptr : &v->second;
}

void RecordingHost::Put(const char* section, const char* key, Value v) {
    std::lock_guard<std::mutex> g(mtx);
    // Creates the section when it is new and replaces an older value, even one of the other type.
    settings[SectionName(section)][key] = std::move(v);
}

bool RecordingHost::getInt(const char* section, const char* key, int* value) {
    if (!key || !value) return false;
    std::lock_guard<std::mutex> g(mtx);
    // This section is answered from comPorts alone. An unknown name writes -1 and fails, unlike an
    // ordinary missing setting, which leaves *value as it was.
    if (section && std::strcmp(section, DEVICEFINDER_SECTION) == 0) {
        auto p = comPorts.find(key);
        *value = p == comPorts.end() ? -1 : p->second;
        return *value > 0;
    }
    const Value* v = Find(section, key);
    if (!v) return false;
    if (auto i = std::get_if<int>(v)) {
        *value = *i;
        return true;
    }
    return ParseInt(std::get<std::string>(*v), value);
}

// On entry *size is the room in the buffer with the terminator; on return it is the length of the
// text without it.
bool RecordingHost::getString(const char* section, const char* key, char* buffer, int* size) {
    if (!key || !buffer || !size || *size < 1) return false;
    // The value is copied under the lock, because the pointer from Find may not be used after it
    // is released.
    std::string text;
    {
        std::lock_guard<std::mutex> g(mtx);
        const Value* v = Find(section, key);
        if (!v) return false;
        if (auto i = std::get_if<int>(v))
            text = std::to_string(*i);
        else
            text = std::get<std::string>(*v);
    }
    int length = static_cast<int>(text.size());
    // "COM3" with room for 5 fits: five bytes are copied with the terminator and the size becomes
    // 4.
    if (length < *size) {
        std::memcpy(buffer, text.c_str(), length + 1);
        *size = length;
    } else {
        // "COM3" with room for 4 is cut to "COM" and size 3. The call still succeeds, so the
        // result does not tell of the cut. Room for 1 leaves just the terminator.
        std::memcpy(buffer, text.data(), *size - 1);
        buffer[*size - 1] = '\0';
        *size = *size - 1;
    }
    return true;
}

bool RecordingHost::getBool(const char* section, const char* key, bool* value) {
    if (!key || !value) return false;
    std::lock_guard<std::mutex> g(mtx);
    const Value* v = Find(section, key);
    if (!v) return false;
    int i = 0;
    // Text counts as a flag only when it is a number: "1" is true and "0" false, while "true"
    // makes the call fail.
    if (auto p = std::get_if<int>(v))
        i = *p;
    else if (!ParseInt(std::get<std::string>(*v), &i))
        return false;
    *value = i != 0;
    return true;
}

// The setters call this before they look at the key, so a call refused for a null key counts too.
// The lock is released on return, as Put or Erase takes it again.
void RecordingHost::CountSet() {
    std::lock_guard<std::mutex> g(mtx);
    ++setCalls;
}

int RecordingHost::SetCalls() const {
    std::lock_guard<std::mutex> g(mtx);
    return setCalls;
}

bool RecordingHost::setInt(const char* section, const char* key, int value) {
    CountSet();
    if (!key) return false;
    Put(section, key, value);
    return true;
}

bool RecordingHost::setString(const char* section, const char* key, const char* value) {
    CountSet();
    if (!key) return false;
    // A null value deletes the setting, and succeeds even when there was none.
    if (!value) {
        Erase(SectionName(section), key);
        return true;
    }
    Put(section, key, std::string(value));
    return true;
}

bool RecordingHost::setBool(const char* section, const char* key, bool value) {
    CountSet();
    if (!key) return false;
    // Flags are kept as numbers, so getInt reads 1 or 0 and getString "1" or "0".
    Put(section, key, value ? 1 : 0);
    return true;
}

void* RecordingHost::allocMem(int size) {
    // Sizes of zero or less still ask for one byte, since malloc(0) may return null and would look
    // like a failure.
    void* p = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
    if (!p) return nullptr;
    std::lock_guard<std::mutex> g(mtx);
    blocks[p] = size;
    ++totalAllocs;
    return p;
}

void RecordingHost::freeMem(void* p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> g(mtx);
        auto b = blocks.find(p);
        if (b == blocks.end()) {
            // Not ours: count it and leave the memory alone rather than corrupt a heap.
            ++foreignFrees;
            return;
        }
        // The entry goes before the memory is freed. In the other order malloc could give the same
        // address to another thread in between, and this would erase that thread's new entry.
        blocks.erase(b);
    }
    std::free(p);
}

void RecordingHost::sendEvent(int deviceId, const char* event, const char* value,
                              const char* body) {
    RecordedEvent e;
    e.deviceId = deviceId;
    e.name = event ? event : "";
    // Null leaves the optional empty, so a test can tell it from an empty string.
    if (value) e.value = value;
    if (body) e.body = body;
    {
        std::lock_guard<std::mutex> g(mtx);
        events.push_back(std::move(e));
    }
    // Notified after the lock is released, so that a woken waiter does not run straight into a
    // held mutex.
    changed.notify_all();
}

void RecordingHost::writeLog(const char* text) {
    {
        std::lock_guard<std::mutex> g(mtx);
        log.emplace_back(text ? text : "");
    }
    changed.notify_all();
}

void RecordingHost::PutInt(const std::string& section, const std::string& key, int value) {
    Put(section.c_str(), key.c_str(), value);
}

void RecordingHost::PutString(const std::string& section, const std::string& key,
                              const std::string& value) {
    Put(section.c_str(), key.c_str(), value);
}

void RecordingHost::Erase(const std::string& section, const std::string& key) {
    std::lock_guard<std::mutex> g(mtx);
    auto s = settings.find(section);
    if (s != settings.end()) s->second.erase(key);
}

bool RecordingHost::Has(const std::string& section, const std::string& key) const {
    std::lock_guard<std::mutex> g(mtx);
    return Find(section.c_str(), key.c_str()) != nullptr;
}

std::optional<int> RecordingHost::IntValue(const std::string& section,
                                           const std::string& key) const {
    std::lock_guard<std::mutex> g(mtx);
    const Value* v = Find(section.c_str(), key.c_str());
    if (!v) return std::nullopt;
    if (auto i = std::get_if<int>(v)) return *i;
    int parsed = 0;
    if (ParseInt(std::get<std::string>(*v), &parsed)) return parsed;
    return std::nullopt;
}

std::optional<std::string> RecordingHost::StringValue(const std::string& section,
                                                      const std::string& key) const {
    std::lock_guard<std::mutex> g(mtx);
    const Value* v = Find(section.c_str(), key.c_str());
    if (!v) return std::nullopt;
    if (auto i = std::get_if<int>(v)) return std::to_string(*i);
    return std::get<std::string>(*v);
}

void RecordingHost::PutComPort(const std::string& deviceName, int port) {
    std::lock_guard<std::mutex> g(mtx);
    comPorts[deviceName] = port;
}

int RecordingHost::OutstandingAllocations() const {
    std::lock_guard<std::mutex> g(mtx);
    return static_cast<int>(blocks.size());
}

int RecordingHost::TotalAllocations() const {
    std::lock_guard<std::mutex> g(mtx);
    return totalAllocs;
}

int RecordingHost::ForeignFrees() const {
    std::lock_guard<std::mutex> g(mtx);
    return foreignFrees;
}

// Returns a copy, since another thread may grow the list at any moment.
std::vector<RecordedEvent> RecordingHost::Events() const {
    std::lock_guard<std::mutex> g(mtx);
    return events;
}

size_t RecordingHost::EventCount() const {
    std::lock_guard<std::mutex> g(mtx);
    return events.size();
}

std::optional<RecordedEvent> RecordingHost::WaitForEvent(const std::string& name,
                                                         std::chrono::milliseconds timeout,
                                                         size_t from) const {
    std::unique_lock<std::mutex> g(mtx);
    std::optional<RecordedEvent> found;
    // The condition is checked before the first wait, so an event already recorded is found at
    // once. It is copied under the lock, as a later push_back may move the elements.
    changed.wait_for(g, timeout, [&] {
        for (size_t i = from; i < events.size(); ++i) {
            if (name.empty() || events[i].name == name) {
                found = events[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

bool RecordingHost::WaitForEventCount(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mtx);
    return changed.wait_for(g, timeout, [&] { return events.size() >= n; });
}

// Indexes start again at 0 after this, so a `from` taken earlier no longer fits.
void RecordingHost::ClearEvents() {
    std::lock_guard<std::mutex> g(mtx);
    events.clear();
}

std::vector<std::string> RecordingHost::LogLines() const {
    std::lock_guard<std::mutex> g(mtx);
    return log;
}

bool RecordingHost::HasLogContaining(const std::string& part) const {
    std::lock_guard<std::mutex> g(mtx);
    for (auto& l : log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

int RecordingHost::LogCount(const std::string& part) const {
    std::lock_guard<std::mutex> g(mtx);
    int n = 0;
    for (auto& l : log)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

bool RecordingHost::WaitForLog(const std::string& part, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mtx);
    // Events and log lines share one condition variable, so an event wakes this too and the lines
    // are just searched again.
    return changed.wait_for(g, timeout, [&] {
        for (auto& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    });
}

void RecordingHost::ClearLog() {
    std::lock_guard<std::mutex> g(mtx);
    log.clear();
}

}  // namespace velt_test
