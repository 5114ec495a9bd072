#pragma once
// The national identity card, as far as the identity read goes: a dedicated file 50 15
// holding the authentication certificate (file 60 04) and, in the master file, the
// document number (file 00 06). SELECT by file id (answered 61 xx: a response of xx
// bytes waits), GET RESPONSE, READ BINARY; a reset selects the master file again.
#include <map>
#include <string>

#include "card.h"

namespace pcsc_sim {

struct IdentityCardOptions {
    Bytes atr;                         // empty: IdentityCardAtr()
    std::string number = "99999999R";  // the certificate's serialNumber (PrintableString)
    std::string commonName = "ESPANOLA ESPANOLA, CARMEN (AUTENTICACION)";
    uint8_t commonNameTag = 0x0C;  // 0x0C UTF8String; 0x13 PrintableString
    bool longFormLength = false;   // the common name's length written as 81 LL
    // The issuer named by its country alone: the holder's names start some 70 bytes
    // earlier, so common names of up to about 120 bytes lie in the file's first 255 bytes
    // (about 55 otherwise).
    bool shortIssuer = false;
    std::string documentNumber = "XYZ123456";
    int documentSelectLength = -1;  // SW2 of SELECT 00 06; -1: the document number's length
    // Status words that replace a command's answer (command hex in upper case -> status
    // word, answered without data), e.g. {"00A40000025015", 0x9000}.
    std::map<std::string, uint16_t> statusWords;
};

class IdentityCard : public Card {
  public:
    explicit IdentityCard(IdentityCardOptions options = {});
    Bytes Atr() const override { return atr; }
    Bytes Answer(const Bytes& command) override;
    void Restart() override;

    // The certificate file's bytes (its serialNumber and commonName lie well inside it).
    const Bytes& Certificate() const { return certificate; }

  private:
    enum class Place { Master, Dedicated };
    Bytes Select(const Bytes& command);
    Bytes GetResponse(const Bytes& command);
    Bytes ReadBinary(const Bytes& command);

    IdentityCardOptions options;
    Bytes atr;
    Bytes certificate;
    Bytes documentFile;
    Place place = Place::Master;
    const Bytes* currentFile = nullptr;
    Bytes waiting;  // the response announced by 61 xx
};

// The certificate of a holder: a DER X.509 certificate of made-up values whose subject
// carries the serialNumber (PrintableString) and the commonName (tag commonNameTag). The
// issuer's names are PrintableStrings (only its country with shortIssuer).
Bytes MadeUpCertificate(const std::string& number, const std::string& commonName,
                        uint8_t commonNameTag, bool longFormLength, bool shortIssuer = false);

}  // namespace pcsc_sim
