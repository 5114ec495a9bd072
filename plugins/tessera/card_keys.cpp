/*
 * Loads a device's card keys from host settings as hex text and decodes them to bytes.
 * ReadCardKeys passes each setting to ReadKey, which fetches the text and leaves the checking to
 * DecodeKey. Failures are gathered in keys.bad, which Complete() tests.
 */
#include "card_keys.h"

#include <cstring>

namespace tessera {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One key setting into out; false when it is missing or malformed. The text read is wiped.
bool ReadKey(VeltServer& host, const char* device, const char* name, uint8_t out[kKeySize]) {
    char text[64] = {};
    int size = sizeof text;
    bool ok = host.getString(device, name, text, &size);
    // Terminated here because DecodeKey runs strlen on the text, whatever the host left in the
    // buffer.
    text[sizeof text - 1] = '\0';
    ok = ok && DecodeKey(text, out);
    explicit_bzero(text, sizeof text);
    return ok;
}

}  // namespace

void CardKeys::Wipe() {
    // explicit_bzero is not optimised away, as a memset just before destruction may be. bad is
    // kept, so Complete() answers as before.
    explicit_bzero(master, sizeof master);
    explicit_bzero(appMaster, sizeof appMaster);
    explicit_bzero(cardRead, sizeof cardRead);
    explicit_bzero(cardWrite, sizeof cardWrite);
    explicit_bzero(stampRead, sizeof stampRead);
}

bool DecodeKey(const char* text, uint8_t out[kKeySize]) {
    memset(out, 0, kKeySize);
    if (!text || strlen(text) != 2 * kKeySize) return false;
    for (size_t i = 0; i < kKeySize; ++i) {
        int high = HexDigit(text[2 * i]);
        int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Digits ahead of the bad one are already decoded, so the partial key is erased.
            explicit_bzero(out, kKeySize);
            return false;
        }
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}

void ReadCardKeys(VeltServer& host, const char* device, CardKeys& keys) {
    const struct {
        const char* name;
        uint8_t* key;
    } settings[] = {{"KEY_MASTER", keys.master},
                    {"KEY_APP_MASTER", keys.appMaster},
                    {"KEY_CARD_READ", keys.cardRead},
                    {"KEY_CARD_WRITE", keys.cardWrite},
                    {"KEY_STAMP_READ", keys.stampRead}};
    keys.bad.clear();
    for (const auto& s : settings) {
        // The loop goes on after a failure, so bad can read "KEY_MASTER, KEY_CARD_READ".
        if (ReadKey(host, device, s.name, s.key)) continue;
        if (!keys.bad.empty()) keys.bad += ", ";
        keys.bad += s.name;
    }
}

}  // namespace tessera
