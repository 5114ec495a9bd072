/*
 * Builds native DESFire commands and exchanges them with the card through the reader library.
 * Commands go out through Transceive, which leaves the reply in the shared answer buffer with the
 * status in byte 0; the next command overwrites it. Authenticate proves the key on both sides and
 * yields the session key that ChangeKey enciphers with. A card is first activated by Reset, then
 * an application is selected, then a key authenticated, before protected files are read or
 * written.
 */
#include "desfire.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "crc_a.h"
#include "debug_out.h"

namespace tessera {

const uint8_t KEY_DEFAULT[kKeySize] = {0, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kApplicationId[3] = {0xF5, 0x22, 0xB0};

namespace {

constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kAdditionalFrame = 0xAF;
constexpr size_t kFileSize = 64;

// A fresh challenge from the system's random source; false when it gives none.
bool RandomBytes(uint8_t* out, size_t n) {
    size_t done = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop runs
    // until all n are there.
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// 01 02 .. 08 becomes 02 .. 08 01. in and out must not overlap, since in is still being read while
// out is written.
void RotateLeft(const uint8_t in[8], uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[i] = in[(i + 1) % 8];
}

void RotateRight(const uint8_t in[8], uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) out[(i + 1) % 8] = in[i];
}

// Offsets and lengths travel as 3-byte little-endian numbers.
void PutLength(uint8_t* at, int value) {
    // An offset of 48 becomes 30 00 00.
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
    at[2] = static_cast<uint8_t>((value >> 16) & 0xFF);
}

}  // namespace

void clearCardInfo(CardInfo& info) {
    memset(&info, 0, sizeof info);
}

// For another key than the authenticated one, the card XORs with the old key it still holds to
// recover the new one. sameKey false therefore works only while that old key is KEY_DEFAULT.
void ChangeKeyCryptogram(const uint8_t newKey[kKeySize], bool sameKey, uint8_t out[24]) {
    uint8_t doubled[16];
    memcpy(doubled, newKey, kKeySize);
    memcpy(doubled + kKeySize, newKey, kKeySize);
    uint8_t crc[2];
    ComputeCRC16A(doubled, sizeof doubled, crc);
    memset(out, 0, 24);
    for (size_t i = 0; i < 16; ++i)
        out[i] = sameKey ? doubled[i] : static_cast<uint8_t>(doubled[i] ^ KEY_DEFAULT[i % 8]);
    memcpy(out + 16, crc, 2);
    // Bytes 16 and 17 hold the CRC, 18 and 19 its copy or zeros; 20 to 23 stay zero and fill up
    // the third DES block.
    if (!sameKey) memcpy(out + 18, crc, 2);
    explicit_bzero(doubled, sizeof doubled);
}

// Only function pointers are copied, so the library must stay loaded for as long as this object is
// used.
DESFire::DESFire(const MasterRDEntries& library)
    : rf_antenna_sta(library.rf_antenna_sta),
      rf_init_type(library.rf_init_type),
      rf_ClosePort(library.rf_ClosePort),
      rf_DESFire_rst(library.rf_DESFire_rst),
      rf_cos_command(library.rf_cos_command),
      des_encrypt(library.des_encrypt),
      des_decrypt(library.des_decrypt) {
    statusText[0] = '\0';
    logText[0] = '\0';
    memset(answer, 0, sizeof answer);
}

DESFire::~DESFire() {
    explicit_bzero(answer, sizeof answer);
}

void DESFire::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(logText, sizeof logText, format, args);
    va_end(args);
    DebugOut(logText);
}

bool DESFire::StatusText(uint8_t status, char* text) {
    static const struct {
        uint8_t status;
        const char* text;
    } table[] = {
        {0x00, "Operation OK"},          {0x1C, "Illegal command code error"},
        {0x1E, "CRC or MAC error"},      {0x40, "Invalid key number error"},
        {0x7E, "Length command error"},  {0x9D, "Permission denied error"},
        {0x9E, "Parameter error"},       {0xA0, "Application not found error"},
        {0xAE, "Authentication error"},  {0xAF, "Additional data frame error"},
        {0xBE, "Exceed limits error"},   {0xC1, "PICC error"},
        {0xCA, "Command aborted error"}, {0xCD, "PICC disabled error"},
        {0xCE, "Count error"},           {0xDE, "Duplicate ID error"},
        {0xEE, "Eeprom error"},          {0xF0, "File not found error"},
        {0xF1, "File integrity error"},
    };
    const char* found = "Unknown error";
    for (const auto& row : table)
        if (row.status == status) found = row.text;
    // The longest text has 27 characters, inside the 64 bytes the caller must provide.
    strcpy(text, found);
    return status != kStatusOk;
}

// True means only that the card answered; judging the status is left to the caller. At least one
// byte is then present, so callers may read answer[0] without a length check.
bool DESFire::Transceive(const uint8_t* command, size_t length) {
    uint8_t frame[256];
    if (!rf_cos_command || length == 0 || length > sizeof frame) return false;
    memcpy(frame, command, length);
    // A call that fails leaves the buffer as it was: nothing of an earlier answer may be
    // taken for this one.
    memset(answer, 0, sizeof answer);
    answerLength = 0;
    int result =
        rf_cos_command(0, frame, static_cast<unsigned char>(length), answer, &answerLength);
    // The copy may carry an enciphered key or challenge, so it is wiped whether the call worked or
    // not.
    explicit_bzero(frame, length);
    if (result != 0 || answerLength == 0) {
        Log("Error calling rf_cos_command\r\n");
        return false;
    }
    return true;
}

bool DESFire::StatusOk() {
    return !StatusText(answer[0], statusText);
}

bool DESFire::SelectApplication() {
    // Selecting also drops any authentication on the card, so Authenticate has to follow.
    const uint8_t command[] = {0x5A, kApplicationId[0], kApplicationId[1], kApplicationId[2]};
    if (!Transceive(command, sizeof command)) return false;
    bool ok = StatusOk();
    Log("SelectApplication:  %x%x%x  Result: %s\r\n", kApplicationId[0], kApplicationId[1],
        kApplicationId[2], statusText);
    return ok;
}

bool DESFire::CreateApplication() {
    const uint8_t command[] = {0xCA,
                               kApplicationId[0],
                               kApplicationId[1],
                               kApplicationId[2],
                               kApplicationSettings,
                               kApplicationKeys};
    if (!Transceive(command, sizeof command)) return false;
    bool ok = StatusOk();
    Log("CreateApplication:  %x%x%x  Result: %s\r\n", kApplicationId[0], kApplicationId[1],
        kApplicationId[2], statusText);
    return ok;
}

// Ids follow the status byte, 3 bytes each, so a 7-byte answer holds 2. A failed command also
// returns false, so false does not prove that the application is absent.
bool DESFire::ApplicationExists() {
    const uint8_t command[] = {0x6A};
    if (!Transceive(command, sizeof command)) return false;
    // Only the ids of this first frame are searched, whatever its status byte says.
    int ids = (answerLength - 1) / 3;
    for (int i = 0; i < ids; ++i)
        if (memcmp(answer + 1 + 3 * i, kApplicationId, 3) == 0) return true;
    return false;
}

bool DESFire::GetFiles(int fileId) {
    const uint8_t command[] = {0x6F};
    if (!Transceive(command, sizeof command)) return false;
    bool ok = StatusOk();
    bool found = false;
    // False can mean a refused command as well as a missing file; ids start after the status byte.
    if (ok)
        for (int i = 1; i < answerLength; ++i)
            if (answer[i] == fileId) found = true;
    Log("GetFiles: Result: %s;\t\tfile id(%d) bFound= %d\r\n", statusText, fileId, found ? 1 : 0);
    return ok && found;
}

bool DESFire::CreateFileInApp(int fileId, int readKey) {
    const uint8_t writeKey = 2;
    // One access byte packs the read key into its high half and the write key into its low half:
    // readKey 3 gives 0x32. The size is a 3-byte little-endian number, 64 bytes or four chunks.
    const uint8_t command[] = {0xCD,
                               static_cast<uint8_t>(fileId),
                               0x00,
                               0xFF,
                               static_cast<uint8_t>(readKey * 16 + writeKey),
                               static_cast<uint8_t>(kFileSize),
                               0x00,
                               0x00};
    if (!Transceive(command, sizeof command)) return false;
    bool ok = StatusOk();
    Log("CreateFileInApp: id=%d keyRead=%d keyWrite=%d size=%d  Result: %s\r\n", fileId, readKey,
        writeKey, static_cast<int>(kFileSize), statusText);
    return ok;
}

// The card enciphers in both directions, so this side only deciphers. Callers start a message with
// a zero chain and pass the same chain for its following blocks.
bool DESFire::CipherBlock(const uint8_t key[kKeySize], uint8_t* out, int outOffset,
                          const uint8_t* in, int inOffset, uint8_t chain[8], bool send) {
    if (!des_decrypt) return false;
    uint8_t input[8], output[8], k[kKeySize];
    memcpy(input, in + inOffset, 8);
    memcpy(k, key, kKeySize);
    bool ok;
    if (send) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = static_cast<uint8_t>(input[i] ^ chain[i]);
        ok = des_decrypt(output, x, 8, k, kKeySize) == 0;
        memcpy(chain, output, 8);
        explicit_bzero(x, sizeof x);
    } else {
        ok = des_decrypt(output, input, 8, k, kKeySize) == 0;
        // Uses the chain of the previous block, so it must come before chain takes this input.
        for (int i = 0; i < 8; ++i) output[i] = static_cast<uint8_t>(output[i] ^ chain[i]);
        memcpy(chain, input, 8);
    }
    memcpy(out + outOffset, output, 8);
    explicit_bzero(input, sizeof input);
    explicit_bzero(output, sizeof output);
    explicit_bzero(k, sizeof k);
    return ok;
}

// The card sends rndB enciphered, this side returns rndA and the rotated rndB, and the card proves
// its key by returning rndA rotated. sessionKey is written only after that proof. statusText is
// not updated, so LastStatus() still shows an earlier command.
bool DESFire::Authenticate(int keyNumber, const uint8_t key[kKeySize],
                           uint8_t sessionKey[kKeySize]) {
    const uint8_t command[] = {0x0A, static_cast<uint8_t>(keyNumber)};
    if (!Transceive(command, sizeof command)) return false;
    // One status byte and one 8-byte block; a refused key number comes back with another status.
    if (answerLength != 9 || answer[0] != kAdditionalFrame) return false;

    uint8_t chain[8] = {};
    uint8_t rndB[8], rndBRotated[8], rndA[8];
    uint8_t frame[17];
    bool ok = CipherBlock(key, rndB, 0, answer, 1, chain, false) && RandomBytes(rndA, 8);
    if (ok) {
        RotateLeft(rndB, rndBRotated);
        // Receiving left the card's block in chain; the reply is a new message and starts from
        // zero, its two blocks then sharing the chain.
        memset(chain, 0, sizeof chain);
        frame[0] = kAdditionalFrame;
        ok = CipherBlock(key, frame, 1, rndA, 0, chain, true) &&
             CipherBlock(key, frame, 9, rndBRotated, 0, chain, true) &&
             Transceive(frame, sizeof frame) && AuthenticateResponse(key, rndA);
    }
    if (ok) {
        // Bytes 0 to 3 come from rndA and 4 to 7 from rndB, the same mix the card makes.
        memcpy(sessionKey, rndA, 4);
        memcpy(sessionKey + 4, rndB, 4);
    }
    explicit_bzero(chain, sizeof chain);
    explicit_bzero(rndB, sizeof rndB);
    explicit_bzero(rndBRotated, sizeof rndBRotated);
    explicit_bzero(rndA, sizeof rndA);
    explicit_bzero(frame, sizeof frame);
    explicit_bzero(answer, sizeof answer);
    return ok;
}

bool DESFire::AuthenticateResponse(const uint8_t key[kKeySize], const uint8_t rndA[8]) {
    if (answerLength != 9 || answer[0] != kStatusOk) return false;
    uint8_t chain[8] = {};
    uint8_t deciphered[8], rotated[8];
    bool ok = CipherBlock(key, deciphered, 0, answer, 1, chain, false);
    // The card rotated rndA left by one byte before enciphering it, so rotating back must give
    // exactly the challenge sent.
    RotateRight(deciphered, rotated);
    ok = ok && memcmp(rotated, rndA, 8) == 0;
    explicit_bzero(deciphered, sizeof deciphered);
    explicit_bzero(rotated, sizeof rotated);
    explicit_bzero(chain, sizeof chain);
    return ok;
}

// sessionKey must come from the latest Authenticate. After changing the key that authenticated,
// the caller has to authenticate again.
bool DESFire::ChangeKey(const uint8_t sessionKey[kKeySize], int keyNumber,
                        const uint8_t newKey[kKeySize], bool sameKey) {
    uint8_t plain[24];
    uint8_t frame[26];
    uint8_t chain[8] = {};
    ChangeKeyCryptogram(newKey, sameKey, plain);
    frame[0] = 0xC4;
    frame[1] = static_cast<uint8_t>(keyNumber);
    bool ok = true;
    // The 24 bytes become three chained blocks at frame offsets 2, 10 and 18, behind the command
    // byte and key number. A cipher failure stops the loop and nothing is sent.
    for (int block = 0; block < 3 && ok; ++block)
        ok = CipherBlock(sessionKey, frame, 2 + 8 * block, plain, 8 * block, chain, true);
    ok = ok && Transceive(frame, sizeof frame) && answer[0] == kStatusOk;
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(frame, sizeof frame);
    explicit_bzero(chain, sizeof chain);
    return ok;
}

bool DESFire::WriteFile(int fileId, int offset, const uint8_t data[kChunkSize]) {
    uint8_t command[8 + kChunkSize] = {0x3D, static_cast<uint8_t>(fileId)};
    // For offset 32 the header reads 3D, file id, 20 00 00, 10 00 00; the data starts at byte 8.
    PutLength(command + 2, offset);
    PutLength(command + 5, static_cast<int>(kChunkSize));
    memcpy(command + 8, data, kChunkSize);
    if (!Transceive(command, sizeof command)) return false;
    bool ok = StatusOk();
    Log("WriteFile:  Result: %s\r\n", statusText);
    return ok;
}

bool DESFire::ReadFile(int fileId, int offset, uint8_t out[kChunkSize]) {
    uint8_t command[8] = {0xBD, static_cast<uint8_t>(fileId)};
    PutLength(command + 2, offset);
    PutLength(command + 5, static_cast<int>(kChunkSize));
    if (!Transceive(command, sizeof command)) return false;
    // Exactly 17 bytes with status 0 count as success, so a short answer or an error leaves out
    // untouched.
    if (answer[0] != kStatusOk || answerLength != 1 + kChunkSize) return false;
    memcpy(out, answer + 1, kChunkSize);
    return true;
}

bool DESFire::Reset(CardInfo& info, const std::function<void(int ms)>& pause) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // continue starts the next attempt from field-off again. When both attempts fail, the
        // activation below is still tried, and its result alone decides what Reset returns.
        if (rf_antenna_sta(0, 0) != 0) continue;
        pause(20);
        if (rf_init_type(0, 'A') != 0) continue;
        pause(20);
        if (rf_antenna_sta(0, 1) == 0) break;
    }
    unsigned char length = 0;
    if (rf_DESFire_rst(0, 0x26, info.resetAnswer, &length) != 0) {
        Log("Error calling rf_DESFire_rst\r\n");
        return false;
    }
    return true;
}

}  // namespace tessera
