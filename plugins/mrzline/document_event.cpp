/*
 * Builds event bodies as plain text: a parsed document becomes one element with a fixed set of
 * attributes, and raw bytes become a decimal list.
 */
#include "document_event.h"

#include <utility>
#include <vector>

#include "document_vocabulary.h"
#include "velt/escape.h"

namespace mrzline {

namespace {

// An identity card by the second character of its document code; anything else counts
// as a passport.
bool IsIdentityCard(const std::string& documentCode) {
    // A code shorter than two characters has no kind to test and therefore counts as a passport.
    if (documentCode.size() < 2) return false;
    // "ID" is a card through its 'D', while "P<" and also "I<" are passports.
    const char kind = documentCode[1];
    return kind == 'D' || kind == 'E' || kind == 'N' || kind == 'X';
}

}  // namespace

std::string DocumentReadedBody(const DocumentInfo& info) {
    const bool card = IsIdentityCard(info.documentCode);
    const std::vector<std::pair<const char*, std::string>> fields = {
        {document::DOC_IS_DNI, card ? "1" : "0"},
        {document::DOC_IS_PASSPORT, card ? "0" : "1"},
        {document::DNI_NUMBER, info.dniNumber},
        {document::DNI_FIRSTNAME, info.givenNames},
        {document::DNI_SURNAMES, info.surnames},
        {document::DOC_NUMBER, info.documentNumber},
        {document::NATIONALITY, info.nationality},
        {document::BIRTHDATE, info.birthDate},
        {document::EXPIRY, info.expiryDate},
        {document::SEX, info.sex},
        {document::DOC_VALIDATED, info.failed ? "0" : "1"},
        {document::ERROR_CODE, info.failed ? std::to_string(info.firstFailedCheck) : "0"},
    };
    std::string body = "<Response ";
    for (const auto& [name, value] : fields) {
        body += name;
        body += "='";
        // Values sit between single quotes, so a quote inside one would end the attribute early if
        // it were not escaped.
        body += EscapeAttribute(value.c_str(), value.size());
        body += "' ";
    }
    body += " ></Response>";
    return body;
}

std::string ByteListBody(const std::string& bytes) {
    std::string body;
    // Reading each char as unsigned keeps high bytes positive: 0xE9 is listed as 233, not -23.
    for (unsigned char b : bytes) {
        body += std::to_string(b);
        body += ", ";
    }
    return body;
}

}  // namespace mrzline
