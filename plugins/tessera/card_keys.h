#pragma once
// The installation's card keys: five settings of the device, 16 hexadecimal digits each
// (8-byte single-DES keys), read once when the device is built. There are no built-in
// values. The bytes are wiped when the keys are destroyed and never written anywhere.
#include <cstdint>
#include <string>

#include "desfire.h"
#include "velt/contract.h"

namespace tessera {

struct CardKeys {
    uint8_t master[kKeySize] = {};     // "KEY_MASTER": card master key
    uint8_t appMaster[kKeySize] = {};  // "KEY_APP_MASTER": application key 0
    uint8_t cardRead[kKeySize] = {};   // "KEY_CARD_READ": application key 1
    uint8_t cardWrite[kKeySize] = {};  // "KEY_CARD_WRITE": application key 2
    uint8_t stampRead[kKeySize] = {};  // "KEY_STAMP_READ": application key 3
    // Names of the settings that are missing or not 16 hexadecimal digits, ", " between
    // them ("" when all five are good).
    std::string bad;

    CardKeys() = default;
    CardKeys(const CardKeys&) = delete;
    CardKeys& operator=(const CardKeys&) = delete;
    ~CardKeys() { Wipe(); }

    bool Complete() const { return bad.empty(); }
    void Wipe();
};

// Exactly 16 hexadecimal digits (either case) into 8 bytes; false otherwise (out is then
// all zero).
bool DecodeKey(const char* text, uint8_t out[kKeySize]);

// Reads the five settings of `device` through the host.
void ReadCardKeys(VeltServer& host, const char* device, CardKeys& keys);

}  // namespace tessera
