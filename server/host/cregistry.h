#pragma once
// Integer, text and flag values under one key path below HKEY_LOCAL_MACHINE. No key is
// held open: every operation opens the key (creating it when absent), does one value
// operation and closes it again. Every operation returns false when the key cannot be
// opened or created, and leaves its output unchanged on failure.
#include <string>

class CRegistry {
  public:
    // Longest text ReadString delivers, its NUL included.
    static constexpr int kMaxText = 260;

    explicit CRegistry(const char* keyPath);
    virtual ~CRegistry();

    // Reads at most 4 bytes: a REG_DWORD in full, a REG_SZ of up to three characters
    // converted from decimal text.
    bool ReadInt(const char* name, int* value);
    // A REG_SZ of fewer than 260 bytes with its NUL, copied into text (room for kMaxText
    // bytes). Values of other types are not read.
    bool ReadString(const char* name, char* text);
    bool ReadString(const char* name, std::string* text);
    // A 4-byte value: true when it is not 0.
    bool ReadBool(const char* name, bool* value);

    bool WriteInt(const char* name, int value);
    // nullptr deletes the value.
    bool WriteString(const char* name, const char* text);
    bool WriteBool(const char* name, bool value);

    const std::string& KeyPath() const { return key; }

  private:
    bool Open();

    std::string key;
};
