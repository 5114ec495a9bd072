#pragma once
// Lowband: a serial multi-protocol RFID reader whose low-frequency application reads and
// writes the 8-byte number of a tag, shown as the 18-digit text "Tarjeta". Output 2 is off
// while the device idles and on while it reads or writes; output 3 goes on when a write
// begins.
#include "reader_device.h"

namespace lowband {

class MyDriver : public reader_link::CReaderDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name);

  protected:
    bool QueryVersion() override;
    void Found(bool scanned) override;
    void ReadRequest(VECTOR_PARAMETERS& params) override;
    void Idle() override;
    Outcome ReadCard(VECTOR_PARAMETERS& response) override;
    Outcome WriteCard() override;

  private:
    bool Send(uint8_t application, uint8_t command, const uint8_t* data = nullptr,
              uint16_t length = 0);
    void SetOutput(uint8_t output, bool on);
    void SetUpApplications();

    char cardText[19] = {};
};

}  // namespace lowband
