#pragma once
// Transpo: a serial RFID reader whose tags hold numbered 4-byte blocks. "ReadCard" and
// "WriteCard" carry the card number "Tarjeta", the system number "Sistema" and "Version",
// decimal texts stored one digit a nibble: 16, 16 and 2 digits in blocks 0-1, 2-3 and 4,
// or, with the setting "Formato", 8 and 8 digits in blocks 0 and 1.
#include "reader_device.h"
#include "tag_layout.h"

namespace transpo {

class MyDriver : public reader_link::CReaderDevice {
  public:
    MyDriver(VeltServer* server, int id, const char* name);

  protected:
    void ReadSettings() override;
    bool QueryVersion() override;
    void Found(bool scanned) override;
    void ReadRequest(VECTOR_PARAMETERS& params) override;
    Outcome ReadCard(VECTOR_PARAMETERS& response) override;
    Outcome WriteCard() override;
    bool CardOff() override;

  private:
    bool ReadBlock(int number, Block& block);
    bool WriteBlock(int number, const Block& block);
    // Two blocks as one number: the first gives the high 32 bits.
    bool ReadNumber(int first, uint64_t& value);

    char cardText[17] = {};
    char systemText[17] = {};
    char versionText[3] = {};
    bool blockFormat = false;
    int cardWidth = 16;
    int systemWidth = 16;
    int versionWidth = 2;
};

}  // namespace transpo
