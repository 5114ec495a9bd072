#pragma once
// A contact-less card as a PC/SC reader shows it: any ATR, and GET DATA (FF CA 00 00)
// answered with the card's UID.
#include "card.h"

namespace pcsc_sim {

class UidCard : public Card {
  public:
    // status other than 90 00: GET DATA answers that status word alone. An empty uid
    // answers 90 00 without data.
    UidCard(Bytes atr, Bytes uid, uint16_t status = kSwOk);
    Bytes Atr() const override { return atr; }
    Bytes Answer(const Bytes& command) override;

  private:
    Bytes atr;
    Bytes uid;
    uint16_t status;
};

}  // namespace pcsc_sim
