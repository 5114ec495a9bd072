#pragma once
// An in-memory host for testing plug-in code without the server: settings live in a map,
// memory handed out through allocMem is counted, events and log lines are recorded.
// Every operation is safe to call from any thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velt/contract.h"

namespace velt_test {

struct RecordedEvent {
    int deviceId = 0;
    std::string name;
    std::optional<std::string> value;  // absent when the plug-in passed none
    std::optional<std::string> body;
};

class RecordingHost : public VeltServer {
  public:
    RecordingHost() = default;
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;
    virtual ~RecordingHost();

    // --- VeltServer ---
    bool getInt(const char* section, const char* key, int* value) override;
    bool getString(const char* section, const char* key, char* buffer, int* size) override;
    bool getBool(const char* section, const char* key, bool* value) override;
    bool setInt(const char* section, const char* key, int value) override;
    bool setString(const char* section, const char* key, const char* value) override;
    bool setBool(const char* section, const char* key, bool value) override;
    void* allocMem(int size) override;
    void freeMem(void* p) override;
    void sendEvent(int deviceId, const char* event, const char* value, const char* body) override;
    void writeLog(const char* text) override;

    // --- preloading and inspecting settings (section "" or nullptr = the root) ---
    void PutInt(const std::string& section, const std::string& key, int value);
    void PutString(const std::string& section, const std::string& key, const std::string& value);
    void Erase(const std::string& section, const std::string& key);
    bool Has(const std::string& section, const std::string& key) const;
    std::optional<int> IntValue(const std::string& section, const std::string& key) const;
    std::optional<std::string> StringValue(const std::string& section,
                                           const std::string& key) const;
    // Calls of setInt, setString and setBool so far (writes of the plug-in, not Put*).
    int SetCalls() const;
    // Answer of getInt("DEVICEFINDER", name): the COM port of a device found by name.
    void PutComPort(const std::string& deviceName, int port);

    // --- memory ---
    int OutstandingAllocations() const;  // allocMem calls not yet matched by freeMem
    int TotalAllocations() const;
    int ForeignFrees() const;  // freeMem of pointers this host never handed out

    // --- events ---
    std::vector<RecordedEvent> Events() const;
    size_t EventCount() const;
    // Waits until an event with this name (any name when empty) arrives at or after the
    // index `from` of the recorded list; returns it, or nothing on time-out.
    std::optional<RecordedEvent> WaitForEvent(const std::string& name,
                                              std::chrono::milliseconds timeout,
                                              size_t from = 0) const;
    // Waits until at least n events were recorded.
    bool WaitForEventCount(size_t n, std::chrono::milliseconds timeout) const;
    void ClearEvents();

    // --- log ---
    std::vector<std::string> LogLines() const;
    bool HasLogContaining(const std::string& part) const;
    int LogCount(const std::string& part) const;  // lines containing part
    bool WaitForLog(const std::string& part, std::chrono::milliseconds timeout) const;
    void ClearLog();

  private:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using Value = std::variant<int, std::string>;
    using Section = std::map<std::string, Value, NoCase>;

    const Value* Find(const char* section, const char* key) const;  // caller holds mtx
    void Put(const char* section, const char* key, Value v);
    void CountSet();

    mutable std::mutex mtx;
    mutable std::condition_variable changed;
    std::map<std::string, Section, NoCase> settings;
    std::map<std::string, int, NoCase> comPorts;
    std::map<void*, int> blocks;
    int totalAllocs = 0;
    int foreignFrees = 0;
    int setCalls = 0;
    std::vector<RecordedEvent> events;
    std::vector<std::string> log;
};

}  // namespace velt_test
