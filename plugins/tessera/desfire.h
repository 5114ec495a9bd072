#pragma once
// The card layer: activation of a DESFire card on the reader module and the native
// commands Tessera sends to it (application and file management, legacy single-DES
// authentication, key change, 16-byte reads and writes of plain files). Used only by the
// device's worker thread. No key byte is ever written to any output here.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "masterrd_library.h"

namespace tessera {

// What one read or write pass fills; cleared before each pass.
struct CardInfo {
    uint8_t resetAnswer[512];  // rf_DESFire_rst's answer; bytes 0-6 are the card's UID
    char cardNumber[17];       // card file 1, offset 0
    char systemNumber[17];     // offset 16
    char versionNumber[17];    // offset 32
    char reservedChunk[17];    // offset 48
};
void clearCardInfo(CardInfo& info);

constexpr size_t kKeySize = 8;  // single-DES keys
constexpr size_t kChunkSize = 16;

// The factory key of a new card and of every key of a new application.
extern const uint8_t KEY_DEFAULT[kKeySize];
// The application Tessera keeps on the card: id (in the order sent), key settings, keys.
extern const uint8_t kApplicationId[3];
constexpr uint8_t kApplicationSettings = 0x09;
constexpr uint8_t kApplicationKeys = 4;

// The plain 24-byte ChangeKey cryptogram, before encipherment: for the key that
// authenticated (sameKey) the new key twice, its CRC and six zeros; for another key of a
// new application the new key XOR KEY_DEFAULT twice, the CRC twice and four zeros. The CRC
// is CRC_A over the new key followed by itself.
void ChangeKeyCryptogram(const uint8_t newKey[kKeySize], bool sameKey, uint8_t out[24]);

class DESFire {
  public:
    // Takes the library's entry points (the device has checked the library as a whole).
    explicit DESFire(const MasterRDEntries& library);
    virtual ~DESFire();
    DESFire(const DESFire&) = delete;
    DESFire& operator=(const DESFire&) = delete;

    bool SelectApplication();
    bool CreateApplication();
    bool ApplicationExists();
    bool GetFiles(int fileId);
    bool CreateFileInApp(int fileId, int readKey);
    // Legacy authentication with an 8-byte key; on success the session key is written.
    bool Authenticate(int keyNumber, const uint8_t key[kKeySize], uint8_t sessionKey[kKeySize]);
    bool ChangeKey(const uint8_t sessionKey[kKeySize], int keyNumber,
                   const uint8_t newKey[kKeySize], bool sameKey);
    bool WriteFile(int fileId, int offset, const uint8_t data[kChunkSize]);
    bool ReadFile(int fileId, int offset, uint8_t out[kChunkSize]);

    // Writes the text of a status byte into text (at least 64 bytes); returns 0 for 0x00
    // ("Operation OK") and 1 for every other byte.
    static bool StatusText(uint8_t status, char* text);

    // One 8-byte block of the legacy chaining, in which both directions decipher: in send
    // mode out = D(in XOR chain) and chain := out; in receive mode out = D(in) XOR chain and
    // chain := in. False when the library's des_decrypt fails.
    bool CipherBlock(const uint8_t key[kKeySize], uint8_t* out, int outOffset, const uint8_t* in,
                     int inOffset, uint8_t chain[8], bool send);

    // Field reset and activation of a card; the reset answer goes into info.
    // `pause` waits the given milliseconds (the device's pacing pause).
    bool Reset(CardInfo& info, const std::function<void(int ms)>& pause);

    const char* LastStatus() const { return statusText; }
    const char* LastLog() const { return logText; }
    // The last answer of the card, as the library gave it.
    const uint8_t* Answer() const { return answer; }
    int AnswerLength() const { return answerLength; }

  private:
    // Sends one command. The answer buffer and length are cleared first; a non-zero
    // result or an empty answer is a failure.
    bool Transceive(const uint8_t* command, size_t length);
    bool StatusOk();  // renders the answer's status byte; true for 0x00
    bool AuthenticateResponse(const uint8_t key[kKeySize], const uint8_t rndA[8]);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    char statusText[1024];
    char logText[1024];
    RfAntennaStaFunc rf_antenna_sta;
    RfInitTypeFunc rf_init_type;
    RfClosePortFunc rf_ClosePort;
    RfDesfireRstFunc rf_DESFire_rst;
    RfCosCommandFunc rf_cos_command;
    DesCipherFunc des_encrypt;
    DesCipherFunc des_decrypt;
    uint8_t answer[512];
    unsigned char answerLength = 0;
};

// Field reset and activation (resetDESFire): two attempts to switch the field off, select
// type A and switch it on, `pause` of 20 ms between steps; then the DESFire activation.
inline bool resetDESFire(DESFire& card, CardInfo& info, const std::function<void(int ms)>& pause) {
    return card.Reset(info, pause);
}

}  // namespace tessera
