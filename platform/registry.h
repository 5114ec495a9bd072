#pragma once
// The system registry, kept as one text file in the registry export format
// ("Windows Registry Editor Version 5.00"). Key paths are given below HKEY_LOCAL_MACHINE
// with backslashes ("SOFTWARE\\VELT\\VELTDriver\\Folium1"); "" is HKEY_LOCAL_MACHINE
// itself. Key and value names compare without regard to (ASCII) case and keep the case
// they were first written with. The value name "" (or nullptr) is the key's default value.
//
// Reads come from a cached parse that is reloaded when the file changes. Writes re-read the
// file under an advisory lock, change it and replace it atomically, so concurrent writers
// (threads or processes) lose nothing. A write that changes nothing does not touch the file.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"

namespace reg {

// $VELT_REGISTRY, else /etc/veltdriver/registry.reg (or the override below).
std::string RegistryPath();
// Points the registry at another file (tests); "" goes back to the environment/default.
void SetRegistryPath(const std::string& path);

// Receives one line per fault found in the file (default: stderr).
void SetErrorSink(std::function<void(const std::string&)> sink);

enum class Type { Sz, Dword, Other };

struct Value {
    std::string name;  // as written; "" = default value
    Type type = Type::Sz;
    std::string text;    // Sz: the text; Other: the data as written after '=' ("hex(2):41,00")
    uint32_t dword = 0;  // Dword
};

bool KeyExists(const std::string& key);
// Creates the key and any missing parents; true when it exists afterwards.
bool CreateKey(const std::string& key);
// Deletes the key with everything below it; false when it does not exist.
bool DeleteKey(const std::string& key);

// Subkey names (as written) in case-insensitive order; empty when the key is absent.
std::vector<std::string> SubKeys(const std::string& key);
// Value names of the key in the order they were written.
std::vector<std::string> ValueNames(const std::string& key);

// A value of any type; false when the key or value is absent.
bool GetValue(const std::string& key, const char* name, Value* out);
// A REG_SZ value only.
bool GetString(const std::string& key, const char* name, std::string* out);
// A REG_DWORD value only.
bool GetDword(const std::string& key, const char* name, uint32_t* out);
// A value read into a 4-byte integer: a REG_DWORD reads in full; a REG_SZ converts from
// decimal text only when it fits the 4 bytes with its NUL (at most three characters, so
// "100" reads and "8100" does not). On failure *out is unchanged.
bool GetInt(const std::string& key, const char* name, int* out);

// Writers create the key when it is absent. A text holding CR or LF cannot be stored in
// the file format and is refused.
bool SetString(const std::string& key, const char* name, const std::string& text);
bool SetDword(const std::string& key, const char* name, uint32_t value);
// False when the key or the value does not exist.
bool DeleteValue(const std::string& key, const char* name);

// What a change notification reacts to: subkeys added or deleted, or values added, changed
// or deleted.
enum class Filter { Names, Values };

// Change notification on one key: the event is set at the first change in the watched part
// of the registry (the key, or the key and everything below it when subtree) by this process
// or another one, and stays set until Rearm. The deletion of the watched key counts as a
// change. Changes made after the event was set and before Rearm set it again at Rearm, so
// nothing is lost between a wake-up and the re-arming.
class KeyWatch {
  public:
    KeyWatch(const std::string& key, bool subtree, Filter filter);
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    // False when the key did not exist (nothing is watched then).
    bool Ok() const { return ok; }
    int Fd() const { return event.Fd(); }
    bool Signalled() const { return event.IsSet(); }
    bool Wait(int timeoutMs) { return event.Wait(timeoutMs); }
    void Rearm();
    Event& Signal() { return event; }

    struct State;

  private:
    Event event{true};
    bool ok = false;
    std::shared_ptr<State> state;
};

}  // namespace reg
