// The electronic identity card: recognised by its ATR, read with a fixed command sequence
// (the certificate's first bytes for the number and the names, then the document number).
#include <cstring>

#include "scard_mgr.h"

namespace pcsc {

namespace {

// The identity card's ATR: 3B 7F xx 00 00 00 "jDNIe" ... 90 00 (20 bytes).
constexpr DWORD kDnieAtrLength = 20;
const BYTE kDnieLetters[] = {0x6A, 0x44, 0x4E, 0x49, 0x65};

// DER attribute type and value tag: serialNumber (2.5.4.5) as a PrintableString,
// commonName (2.5.4.3) as a UTF8String.
constexpr char kSerialNumberMarker[] = "55040513";
constexpr char kCommonNameMarker[] = "5504030C";

// The document number's file announces at most this many bytes.
constexpr int kLongestDocumentSelect = 0x20;

}  // namespace

bool CSCardmgr::IsDNIe() const {
    const BYTE* atr = readerState.rgbAtr;
    return readerState.cbAtr == kDnieAtrLength && atr[0] == 0x3B && atr[1] == 0x7F &&
           atr[3] == 0x00 && atr[4] == 0x00 && atr[5] == 0x00 &&
           memcmp(atr + 6, kDnieLetters, sizeof kDnieLetters) == 0 && atr[18] == 0x90 &&
           atr[19] == 0x00;
}

bool CSCardmgr::ReadDNIe(const char* readerName, DNIeData* record) {
    if (!SCardConnectCard(readerName) || !SCardReset(readerName)) return false;

    // One answer text for the whole sequence, as the card's answers come.
    char answer[1024] = "";
    BYTE sw1 = 0;
    BYTE sw2 = 0;
    if (!TransmitApduAndCheckResponse("00A40000025015", answer, sizeof answer, 0x61, kAnySw2))
        return false;
    if (!TransmitApduAndCheckResponse("00A40000026004", answer, sizeof answer, 0x61, kAnySw2))
        return false;
    if (TransmitApdu("00C000001C", answer, sizeof answer, &sw1, &sw2) != SCARD_S_SUCCESS)
        return false;
    if (!TransmitApduAndCheckResponse("00B00000FF", answer, sizeof answer, 0x90, 0x00))
        return false;

    if (!findCertField(answer, kSerialNumberMarker, record->number, sizeof record->number)) {
        SetError("findCertField: %s not read", kSerialNumberMarker);
        return false;
    }
    char commonName[256] = "";
    if (!findCertField(answer, kCommonNameMarker, commonName, sizeof commonName)) {
        SetError("findCertField: %s not read", kCommonNameMarker);
        return false;
    }
    if (!splitDNIeName(commonName, record)) {
        SetError("splitDNIeName: name too long");
        return false;
    }
    if (!SCardReset(readerName)) return false;

    // The document number is optional: from here on the read has succeeded.
    if (!TransmitApduAndCheckResponse("00A40000020006", answer, sizeof answer, 0x61, kAnySw2, &sw1,
                                      &sw2))
        return true;
    const int announced = sw2;
    if (announced > kLongestDocumentSelect) return true;
    if (TransmitApdu("00C000001C", answer, sizeof answer, &sw1, &sw2) != SCARD_S_SUCCESS)
        return true;
    if (!TransmitApduAndCheckResponse("00B000000E", answer, sizeof answer, 0x90, 0x00)) return true;
    // Only bytes this answer holds, and no more than the field takes.
    size_t length = strlen(answer) / 2;
    if (static_cast<size_t>(announced) < length) length = static_cast<size_t>(announced);
    if (length > sizeof record->documentNumber - 1) length = sizeof record->documentNumber - 1;
    BYTE bytes[sizeof record->documentNumber] = {};
    hexToBytes(answer, bytes, static_cast<int>(2 * length));
    const size_t text = strnlen(reinterpret_cast<const char*>(bytes), length);
    memcpy(record->documentNumber, bytes, text);
    record->documentNumber[text] = '\0';
    return true;
}

}  // namespace pcsc
