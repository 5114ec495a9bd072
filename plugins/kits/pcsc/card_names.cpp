// Card names from ATRs: the reader's own 17-byte form and the 20-byte form of storage cards.
#include <cstdio>
#include <cstring>

#include "scard_mgr.h"

namespace pcsc {

namespace {

// The position is the card code, so entries must not be moved or dropped; a nullptr keeps the
// place of a code without a name.
const char* const kCardNames[] = {
    nullptr,
    "Mifare_Standard_1K",
    "Mifare_Standard_4K",
    "Mifare_Ultra_light",
    "SLE55R_XXXX",
    nullptr,
    "SR176",
    "SRI_X4K",
    "AT88RF020",
    "AT88SC0204CRF",
    "AT88SC0808CRF",
    "AT88SC1616CRF",
    "AT88SC3216CRF",
    "AT88SC6416CRF",
    "SRF55V10P",
    "SRF55V02P",
    "SRF55V10S",
    "SRF55V02S",
    "TAG_IT",
    "LRI512",
    "ICODESLI",
    "TEMPSENS",
    "I_CODE1",
    nullptr,
    "ICLASS 2KS",
    nullptr,
    "ICLASS 16KS",
    nullptr,
    "ICLASS 8x2KS",
    "ICLASS32KS_16_16",
    "ICLASS32KS_16_8x2",
    "ICLASS32KS_8x2_16",
    "ICLASS32KS_8x2_8x2",
    "LRI64",
};
constexpr int kNameCount = sizeof kCardNames / sizeof kCardNames[0];

// Storage-card ATR; bytes 12 (standard), 13 and 14 (card name) and 19 (check) vary.
const BYTE kStorageAtr[20] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                              0x03, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Translates the last byte of the 17-byte form into a position in kCardNames: 0x93 gives 24,
// "ICLASS 2KS". An unlisted byte gives 0, which has no name.
int ShortFormCode(BYTE code) {
    switch (code) {
        case 0x11:
            return 1;
        case 0x21:
            return 2;
        case 0x31:
            return 3;
        case 0x93:
            return 24;
        case 0xA3:
            return 26;
        case 0xB3:
            return 28;
        default:
            return 0;
    }
}

}  // namespace

// The length selects the form and is tested before any byte is read, so atr must really hold
// atrLength bytes. 0 means not recognised.
int CSCardmgr::GetCardType(int atrLength, const BYTE* atr) {
    if (atrLength == 17) {
        if (atr[1] != 0x0F || atr[2] != 0xFF) return 0;
        return ShortFormCode(atr[16]);
    }
    if (atrLength == 20) {
        for (int i = 0; i < 20; ++i) {
            bool varies = i == 12 || i == 13 || i == 14 || i == 19;
            if (!varies && atr[i] != kStorageAtr[i]) return 0;
        }
        // High byte first: 0x00 0x03 gives 3, "Mifare_Ultra_light". The result can reach 65535,
        // far beyond the table, so a caller must check it before using it as an index.
        return atr[13] * 256 + atr[14];
    }
    return 0;
}

// Appends to what text already holds, so the caller must pass an initialised buffer, with an empty
// string when only the name is wanted.
void CSCardmgr::GetCardName(char* text, size_t cap, int atrLength, const BYTE* atr) {
    int code = GetCardType(atrLength, atr);
    const char* name = code > 0 && code < kNameCount ? kCardNames[code] : nullptr;
    if (name == nullptr) name = "Unknown Card";
    size_t used = strnlen(text, cap);
    // With no NUL within cap there is no room and text stays untouched; otherwise a name that is
    // too long is cut and still terminated.
    if (used < cap) snprintf(text + used, cap - used, "%s", name);
}

}  // namespace pcsc
