#pragma once
// Pulsar: a PC/SC proximity reader that hands the card's Wiegand frame over inside the
// card's ATR. On "ReadCard" or "ReadAll" it reports the card and facility numbers cut out of
// the frame, in decimal or in hexadecimal; it never speaks to the card.
//
// Settings (read once, when the device is created): "NBITS_TOTAL", "NBITS_CARD",
// "NBITS_SYSTEM", "POSBIT_CARD", "POSBIT_SYSTEM" (see WiegandLayout) and "SN_HEXADECIMAL"
// (non-zero: hexadecimal numbers), besides the reader's "NAME".
#include "pcsc_device.h"
#include "wiegand_bits.h"

namespace pulsar {

class MyDriver : public pcsc_device::PcscDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name);

  protected:
    bool ReadCard(VECTOR_PARAMETERS& list) override;

  private:
    int Setting(const char* key, int fallback);

    char szLogLine[1024] = "";  // the last line written to the trace log
    WiegandLayout layout;
    int SN_HEXADECIMAL = 0;
};

}  // namespace pulsar
