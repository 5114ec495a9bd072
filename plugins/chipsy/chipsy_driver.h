#pragma once
// Chipsy: a PC/SC smart-card reader. On request it reports the card on the reader: its
// ATR, its UID as a decimal number, its card type name and the code in its historical
// bytes ("ReadCard"), the holder's data when the card is the electronic identity card
// ("ReadDocument"), or both ("ReadAll"). It writes nothing to cards.
#include "pcsc_device.h"

namespace chipsy {

class MyDriver : public pcsc_device::PcscDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name);

  protected:
    bool ReadCard(VECTOR_PARAMETERS& list) override;

  private:
    void ReadCardFields(VECTOR_PARAMETERS& list);
    void ReadDocumentFields(VECTOR_PARAMETERS& list);
    // The event first, then the parameter.
    void Field(VECTOR_PARAMETERS& list, const char* name, const char* value);
};

}  // namespace chipsy
