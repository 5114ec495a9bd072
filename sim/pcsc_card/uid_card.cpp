#include "uid_card.h"

namespace pcsc_sim {

UidCard::UidCard(Bytes cardAtr, Bytes cardUid, uint16_t getDataStatus)
    : atr(std::move(cardAtr)), uid(std::move(cardUid)), status(getDataStatus) {}

Bytes UidCard::Answer(const Bytes& command) {
    if (command.size() < 4) return WithStatus({}, kSwWrongLength);
    if (command[0] != 0xFF) return WithStatus({}, kSwClaNotSupported);
    if (command[1] != 0xCA) return WithStatus({}, kSwInsNotSupported);
    if (command[2] != 0x00 || command[3] != 0x00) return WithStatus({}, kSwWrongParameters);
    if (status != kSwOk) return WithStatus({}, status);
    // Le 00 (or none) asks for the whole UID; a shorter Le is told the right length.
    size_t wanted = command.size() > 4 ? command[4] : 0;
    if (wanted != 0 && wanted < uid.size())
        return WithStatus({}, static_cast<uint16_t>(0x6C00 | uid.size()));
    return WithStatus(uid, kSwOk);
}

}  // namespace pcsc_sim
