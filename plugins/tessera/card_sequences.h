#pragma once
// The read and write sequences on an activated card, built from the card layer's commands:
// the card file 1 read, and the write that formats a card without Tessera's application
// (card master key, application and its keys, both files, the stamp) before writing.
#include <cstdint>

#include "card_keys.h"
#include "desfire.h"

namespace tessera {

// Authenticates with key 1 and reads the four chunks of card file 1 into info (every chunk
// is tried); true when all of it succeeded. The application is selected.
bool AuthenticateAndRead(DESFire& card, const CardKeys& keys, CardInfo& info,
                         uint8_t session[kKeySize]);

// Writes card file 1 (cardNumber, systemNumber, versionNumber, reservedChunk), stopping at
// the first failure.
bool writeCardData(DESFire& card, const CardInfo& info);

// Writes the formatting stamp (date, time, counters) into card file 2.
bool writeFile2(DESFire& card);

// The card master key becomes KEY_MASTER (when it still is KEY_DEFAULT); ends
// authenticated with KEY_MASTER at the card level.
bool setMasterKey(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]);
// Creates the application and gives its four keys their values, unless it exists.
bool prepareApplication(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]);
// Creates card file 2 (it must not exist yet) and stamps it.
bool prepareFile2(DESFire& card, const CardKeys& keys, uint8_t session[kKeySize]);
// Authenticates with key 2 and writes card file 1.
bool updateCardData(DESFire& card, const CardKeys& keys, const CardInfo& info,
                    uint8_t session[kKeySize]);

// The whole write: a card with the application gets card file 1 rewritten; any other card
// is formatted first. Every step that fails ends it with false.
bool WriteCardSequence(DESFire& card, const CardKeys& keys, const CardInfo& info,
                       uint8_t session[kKeySize]);

}  // namespace tessera
