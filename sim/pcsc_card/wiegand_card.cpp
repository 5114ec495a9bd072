/*
 * Builds the ATR once from a 26-bit frame and refuses any command with a status word.
 */
#include "wiegand_card.h"

#include "atr_forms.h"

namespace pcsc_sim {

WiegandCard::WiegandCard(unsigned facility, unsigned cardNumber, int historicalBytes)
    : atr(WiegandAtr(Wiegand26(facility, cardNumber), 26, historicalBytes)) {}

Bytes WiegandCard::Answer(const Bytes&) {
    return WithStatus({}, kSwInsNotSupported);
}

}  // namespace pcsc_sim
