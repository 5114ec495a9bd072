/*
 * Strings DESFire commands into whole card reads and writes, where steps rely on the selection and
 * authentication that earlier ones left on the card. WriteCardSequence goes straight to
 * updateCardData when the application can be selected; otherwise it sets the card master key,
 * builds the application and both files, and ends in the same updateCardData. The session buffer
 * is shared: each successful Authenticate replaces its content, and ChangeKey must get the latest
 * one.
 */
#include "card_sequences.h"

#include <cstring>
#include <ctime>

#include "card_fields.h"
#include "debug_out.h"

namespace tessera {

namespace {

constexpr int kCardFile = 1;
constexpr int kStampFile = 2;
constexpr int kReadKey = 1;
// Must match the write key number that CreateFileInApp puts into a file's access rights.
constexpr int kWriteKey = 2;
constexpr int kStampReadKey = 3;

// The 16 bytes of a chunk field (char[17]) as written to the card.
const uint8_t* Chunk(const char* field) {
    return reinterpret_cast<const uint8_t*>(field);
}

bool ReadChunk(DESFire& card, int offset, char field[17], const char* name) {
    uint8_t bytes[kChunkSize];
    // A failed read leaves field untouched, so an info cleared beforehand shows an empty text.
    if (!card.ReadFile(kCardFile, offset, bytes)) return false;
    memcpy(field, bytes, kChunkSize);
    field[kChunkSize] = '\0';
    DebugOutF("LECTURA OK : pInfo->%s = %s\r\n", name, field);
    return true;
}

}  // namespace

bool AuthenticateAndRead(DESFire& card, const CardKeys& keys, CardInfo& info,
                         uint8_t session[kKeySize]) {
    bool ok = card.Authenticate(kReadKey, keys.cardRead, session);
    // Every chunk is tried, also after one failed.
    ok = ReadChunk(card, 0, info.cardNumber, "cardNumber") && ok;
    // The call stands left of && so that it runs even when ok is already false.
    ok = ReadChunk(card, 16, info.systemNumber, "systemNumber") && ok;
    ok = ReadChunk(card, 32, info.versionNumber, "versionNumber") && ok;
    ok = ReadChunk(card, 48, info.reservedChunk, "reservedChunk") && ok;
    if (!ok) DebugOut("ERROR in AuthenticateAndRead !! \r\n");
    return ok;
}

bool writeCardData(DESFire& card, const CardInfo& info) {
    return card.WriteFile(kCardFile, 0, Chunk(info.cardNumber)) &&
           card.WriteFile(kCardFile, 16, Chunk(info.systemNumber)) &&
           card.WriteFile(kCardFile, 32, Chunk(info.versionNumber)) &&
           card.WriteFile(kCardFile, 48, Chunk(info.reservedChunk));
}

bool writeFile2(DESFire& card) {
    char date[17], time[17], counters[17];
    time_t now = ::time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    formatDateTime(local, date, time, counters);
    // Offset 0 is not written here. The writes need the authentication with key 2 that
    // prepareFile2 makes just before.
    return card.WriteFile(kStampFile, 16, Chunk(date)) &&
           card.WriteFile(kStampFile, 32, Chunk(time)) &&
           card.WriteFile(kStampFile, 48, Chunk(counters));
}

bool setMasterKey(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]) {
    // A refusal here is not an error: the card may already carry KEY_MASTER, which the last line
    // tests.
    if (card.Authenticate(0, KEY_DEFAULT, session)) {
        if (!card.ChangeKey(session, 0, keys.master, true)) {
            DebugOut("Error changing from KEY_DEFAULT to KEY_MASTER\r\n");
            return false;
        }
        DebugOut("Key changed: KEY_DEFAULT (000..) changed to KEY_MASTER Result: OK\r\n");
    }
    // Changing the key that authenticated ends the session on the card, so a new one is opened
    // with the new key.
    return card.Authenticate(0, keys.master, session);
}

bool prepareApplication(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]) {
    if (card.ApplicationExists()) return true;
    // Key 0 is changed first, with sameKey true because it is the key that authenticated.
    // Selecting again and authenticating with appMaster opens the session in which keys 1 to 3 are
    // changed with sameKey false, while they still are KEY_DEFAULT.
    return card.CreateApplication() && card.SelectApplication() &&
           card.Authenticate(0, KEY_DEFAULT, session) &&
           card.ChangeKey(session, 0, keys.appMaster, true) && card.SelectApplication() &&
           card.Authenticate(0, keys.appMaster, session) &&
           card.ChangeKey(session, 1, keys.cardRead, false) &&
           card.ChangeKey(session, 2, keys.cardWrite, false) &&
           card.ChangeKey(session, 3, keys.stampRead, false);
}

bool prepareFile2(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]) {
    if (card.GetFiles(kStampFile)) return false;
    // The file is created before the switch to key 2, because that authentication replaces the
    // current session; the stamp can then be written.
    return card.CreateFileInApp(kStampFile, kStampReadKey) &&
           card.Authenticate(kWriteKey, keys.cardWrite, session) && writeFile2(card);
}

bool updateCardData(DESFire& card, const CardKeys& keys, const CardInfo& info,
                    uint8_t session[kKeySize]) {
    return card.Authenticate(kWriteKey, keys.cardWrite, session) && writeCardData(card, info);
}

bool WriteCardSequence(DESFire& card, const CardKeys& keys, const CardInfo& info,
                       uint8_t session[kKeySize]) {
    if (card.SelectApplication()) return updateCardData(card, keys, info, session);
    if (!setMasterKey(card, keys, session) || !prepareApplication(card, keys, session))
        return false;
    if (!card.GetFiles(kCardFile) && !card.CreateFileInApp(kCardFile, kReadKey)) return false;
    return prepareFile2(card, keys, session) && updateCardData(card, keys, info, session);
}

}  // namespace tessera
