// The text steps of the identity-card read: a DER attribute out of a certificate's hex
// text, and the holder's names out of its commonName.
#include <cstring>

#include "dnie_read.h"
#include "pcsc_hex.h"

namespace pcsc {

bool findCertField(const char* hexText, const char* marker, char* out, size_t cap) {
    if (hexText == nullptr || marker == nullptr || *marker == '\0' || out == nullptr) return false;
    const size_t textLength = strlen(hexText);
    const size_t markerLength = strlen(marker);
    for (const char* at = strstr(hexText, marker); at != nullptr; at = strstr(at + 1, marker)) {
        const size_t offset = static_cast<size_t>(at - hexText);
        // Only a byte's first digit starts a byte: a match across two bytes is no marker.
        if (offset % 2 != 0) continue;
        const size_t lengthAt = offset + markerLength;
        if (textLength < lengthAt + 2) return false;
        unsigned char length = 0;
        hexToBytes(hexText + lengthAt, &length, 2);
        if (length >= 0x80) return false;
        if (textLength - (lengthAt + 2) < 2u * length) return false;
        if (static_cast<size_t>(length) + 1 > cap) return false;
        hexToBytes(hexText + lengthAt + 2, reinterpret_cast<unsigned char*>(out), 2 * length);
        out[length] = '\0';
        return true;
    }
    return false;
}

bool splitDNIeName(const char* commonName, DNIeData* record) {
    if (commonName == nullptr || record == nullptr) return false;
    const char* parenthesis = strchr(commonName, '(');
    size_t fullLength = strlen(commonName);
    // The blank before the parenthesis is not part of the name.
    if (parenthesis != nullptr)
        fullLength =
            parenthesis == commonName ? 0 : static_cast<size_t>(parenthesis - commonName) - 1;
    if (fullLength >= sizeof record->fullName) return false;
    memcpy(record->fullName, commonName, fullLength);
    record->fullName[fullLength] = '\0';

    const char* comma = strchr(record->fullName, ',');
    if (comma == nullptr) return true;
    const size_t surnamesLength = static_cast<size_t>(comma - record->fullName);
    memcpy(record->surnames, record->fullName, surnamesLength);
    record->surnames[surnamesLength] = '\0';
    // The comma and the blank after it; a name that ends at the comma has no first name.
    const char* first = comma + 1;
    if (*first != '\0') ++first;
    memcpy(record->firstName, first, strlen(first) + 1);
    return true;
}

}  // namespace pcsc
