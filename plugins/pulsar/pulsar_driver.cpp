/*
 * Reports the card and system numbers that getProxData() cuts out of the reader's ATR text. The
 * constructor fills the bit layout and the number format from the settings, and ReadCard() uses
 * both for each card it reports.
 */
#include "pulsar_driver.h"

#include <cstdio>
#include <string>

namespace pulsar {

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : pcsc_device::PcscDevice(server, id, name, "Pulsar") {
    // The layout's own initial values serve as the fallbacks, so a device without settings keeps
    // them.
    layout.total = Setting("NBITS_TOTAL", layout.total);
    layout.cardBits = Setting("NBITS_CARD", layout.cardBits);
    layout.systemBits = Setting("NBITS_SYSTEM", layout.systemBits);
    layout.cardPos = Setting("POSBIT_CARD", layout.cardPos);
    layout.systemPos = Setting("POSBIT_SYSTEM", layout.systemPos);
    SN_HEXADECIMAL = Setting("SN_HEXADECIMAL", SN_HEXADECIMAL);
}

int MyDriver::Setting(const char* key, int fallback) {
    int value = fallback;
    if (pHost && pHost->getInt(szDeviceName, key, &value)) return value;
    return fallback;
}

// Returns false only when the ATR cannot be decoded; by then the first CARD_PRESENT event has
// already gone out, but the list is still untouched.
bool MyDriver::ReadCard(VECTOR_PARAMETERS& list) {
    // "ReadDocument" finds nothing to report on a proximity card.
    if (!ReadsCard()) return true;
    Event("CARD_PRESENT", "1");
    // With an empty ATR the numbers are skipped, yet CARD_ATR is still added, as an empty text.
    if (szAtrHex[0] != '\0') {
        char cardHex[16];
        char systemHex[16];
        std::string line;
        if (!getProxData(layout, szAtrHex, cardHex, systemHex, &line)) {
            if (!line.empty()) {
                // Lines longer than 1023 characters are cut to fit the buffer.
                snprintf(szLogLine, sizeof szLogLine, "%s", line.c_str());
                pHost->writeLog(szLogLine);
            }
            return false;
        }
        const std::string card = SN_HEXADECIMAL != 0 ? cardHex : pcsc::hexToDecimal(cardHex);
        const std::string system = SN_HEXADECIMAL != 0 ? systemHex : pcsc::hexToDecimal(systemHex);
        Event("Tag", card.c_str());
        AddTextParameter(list, "CardSN", card.c_str());
        // The size counts characters of the text in the chosen notation: a card reported as 12345
        // has size 5.
        AddTextParameter(list, "CardSize", std::to_string(card.size()).c_str());
        AddTextParameter(list, "Tarjeta", card.c_str());
        AddTextParameter(list, "Sistema", system.c_str());
    }
    Event("CARD_PRESENT", szAtrHex);
    AddTextParameter(list, "CARD_ATR", szAtrHex);
    return true;
}

}  // namespace pulsar

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new pulsar::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "Encodix");
    AddTextParameter(info, "Maker", "Wiegand (OMNIKEY 5325 CL)");
    AddTextParameter(info, "Operation", "Command");
}
