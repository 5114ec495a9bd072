/*
 * Answers a read request with the card's data, the holder's document data or both. ReadCard lets
 * the base class's ReadsCard and ReadsDocument choose the parts, and each part sends events while
 * it fills the caller's parameter list. A value that cannot be read leaves its entries out, and
 * ReadCard still returns true. CreateDriver and DeviceInfo at the end are the plug-in's entry
 * points.
 */
#include "chipsy_driver.h"

#include <string>

#include "document_vocabulary.h"
#include "prox_data.h"

namespace chipsy {

namespace {

// Room for the hex text of the longest answer a card can give to GET DATA.
constexpr size_t kUidHexSize = 2 * 1024 + 1;

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : pcsc_device::PcscDevice(server, id, name, "Chipsy") {}

bool MyDriver::ReadCard(VECTOR_PARAMETERS& list) {
    if (ReadsCard()) ReadCardFields(list);
    if (ReadsDocument()) ReadDocumentFields(list);
    return true;
}

void MyDriver::Field(VECTOR_PARAMETERS& list, const char* name, const char* value) {
    Event(name, value);
    document::AddDocumentField(list, name, value);
}

void MyDriver::ReadCardFields(VECTOR_PARAMETERS& list) {
    Event("CARD_PRESENT", "1");
    // Fifteen hex digits and the terminator, exactly what decodeProxData writes.
    char prox[16];
    if (szAtrHex[0] != '\0' && decodeProxData(szAtrHex, prox)) {
        Event("PROX_DATA", prox);
        AddTextParameter(list, "PROX_DATA", prox);
    }
    Event("CARD_PRESENT", szAtrHex);
    AddTextParameter(list, "CARD_ATR", szAtrHex);

    // The longest answer is taken as 1024 bytes, at two hex characters each, plus the terminator.
    std::string uid(kUidHexSize, '\0');
    if (pCardMgr->GetCardUID(szReaderName, &uid[0], uid.size())) {
        const std::string number = pcsc::hexToDecimal(uid.c_str());
        Event("Tag", number.c_str());
        AddTextParameter(list, "CardSN", number.c_str());
        // Counts the decimal digits, not the bytes of the UID: "1234567890" gives "10".
        AddTextParameter(list, "CardSize", std::to_string(number.size()).c_str());
        AddTextParameter(list, "Tarjeta", "");
        AddTextParameter(list, "Sistema", "");
        AddTextParameter(list, "Version", "");
    }

    // Starts as an empty text. The name goes out as an event and is not added to the list.
    char name[64] = "";
    pcsc::CSCardmgr::GetCardName(name, sizeof name, iAtrLength, abAtr);
    Event("CARD_NAME", name);
}

void MyDriver::ReadDocumentFields(VECTOR_PARAMETERS& list) {
    const bool identityCard = pCardMgr->IsDNIe();
    Field(list, document::DOC_IS_DNI, identityCard ? "1" : "0");
    Field(list, document::DOC_IS_PASSPORT, "0");
    // Other cards end here, with just the two type flags reported.
    if (!identityCard) return;

    pcsc::DNIeData record = {};
    if (pCardMgr->ReadDNIe(szReaderName, &record)) {
        Field(list, document::DNI_NUMBER, record.number);
        Field(list, document::DNI_FIRSTNAME, record.firstName);
        Field(list, document::DNI_SURNAMES, record.surnames);
        Field(list, document::DOC_NUMBER, record.documentNumber);
    } else {
        // Takes the place of the four holder fields, so the list has either those or this error.
        Field(list, document::ERROR_READING_DNI, pCardMgr->ErrorText().c_str());
    }
}

}  // namespace chipsy

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    // Allocated with new and handed to the caller; nothing here keeps the pointer.
    return new chipsy::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter|DocumentReader");
    AddTextParameter(info, "Tech", "PCSC");
    AddTextParameter(info, "Maker", "SmartCardDevice");
    AddTextParameter(info, "Operation", "Command");
}
