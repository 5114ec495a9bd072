#pragma once
// A proximity card read by a reader that hands the card's Wiegand frame to the host
// inside the ATR.
#include "card.h"

namespace pcsc_sim {

// The card takes no command; its ATR is 3B 0N carrying the frame (see WiegandAtr).
class WiegandCard : public Card {
  public:
    explicit WiegandCard(Bytes atr) : atr(std::move(atr)) {}
    // The 26-bit frame of facility and card number in N = historicalBytes historical bytes.
    WiegandCard(unsigned facility, unsigned cardNumber, int historicalBytes = 5);
    Bytes Atr() const override { return atr; }
    Bytes Answer(const Bytes& command) override;

  private:
    Bytes atr;
};

}  // namespace pcsc_sim
