/*
 * Splits the text at "#" and hands each non-empty piece to ReadItem, which trims key and value and
 * looks at the pair twice: as document data for the item list, the surnames or the document kind,
 * and as the outcome of a security test. One DocumentFields is passed by reference through the
 * helpers, so results build up in the order of the text. A later failed test replaces the
 * errorCode of an earlier one, while notValidated, once true, stays true.
 */
#include "output_fields.h"

#include <cstring>

#include "document_vocabulary.h"

namespace idvista {

namespace {

const char kWhiteSpace[] = " \t\n\v\f\r";

std::string Trim(const std::string& s) {
    size_t first = s.find_first_not_of(kWhiteSpace);
    // A text of white space only has to leave here: substr would throw when given npos as its
    // start.
    if (first == std::string::npos) return std::string();
    size_t last = s.find_last_not_of(kWhiteSpace);
    return s.substr(first, last - first + 1);
}

// A parameter beyond the limit is dropped silently. Flags such as docNumberSeen are set by
// ReadItem itself, so they stay right even when the value no longer fits.
void addParam(DocumentFields& f, const char* name, const std::string& value) {
    if (f.items.size() < kMaxItemParameters) f.items.emplace_back(name, value);
}

// Adds name := value when the key is name.
void addFieldParam(DocumentFields& f, const std::string& key, const std::string& value,
                   const char* name) {
    if (key == name) addParam(f, name, value);
}

// A test reporting "FAIL" alone.
void isFail(DocumentFields& f, const std::string& key, const std::string& value, const char* test,
            int code) {
    if (key != test || value != "FAIL") return;
    f.notValidated = true;
    f.errorCode = code;
}

// A test reporting "FAIL <field>": the code names the field when it is one of four.
void checkMrzFields(DocumentFields& f, const std::string& key, const std::string& value,
                    const char* test) {
    if (key != test || value.empty()) return;
    size_t blank = value.find(' ');
    if (blank == std::string::npos) return;
    if (Trim(value.substr(0, blank)) != "FAIL") return;
    // Set before the field name is looked at: "FAIL EXPIRY" gives CheckExpiry, while "FAIL
    // SURNAME" still marks the document as not validated but leaves errorCode as it was.
    f.notValidated = true;
    const std::string field = Trim(value.substr(blank + 1));
    if (field == "DOC_NUMBER")
        f.errorCode = document::CheckDocumentNumber;
    else if (field == "ID_NUMBER")
        f.errorCode = document::CheckIdNumber;
    else if (field == "BIRTHDATE")
        f.errorCode = document::CheckBirthDate;
    else if (field == "EXPIRY")
        f.errorCode = document::CheckExpiry;
}

void checkSecurityTests(DocumentFields& f, const std::string& key, const std::string& value) {
    isFail(f, key, value, "TEST_UV_FIBRES", document::CheckUvFibres);
    isFail(f, key, value, "TEST_UV_PATTERNS", document::CheckUvPatterns);
    isFail(f, key, value, "TEST_UV_PAPER_REFLECTANCE", document::CheckUvBrighteners);
    isFail(f, key, value, "TEST_IR_INK", document::CheckIrInk);
    isFail(f, key, value, "TEST_EXPIRY_DATE", document::CheckExpiry);
    isFail(f, key, value, "TEST_MRZ_GLOBAL_INTEGRITY", document::CheckGlobalIntegrity);
    checkMrzFields(f, key, value, "TEST_MRZ_FIELDS_INTEGRITY");
    checkMrzFields(f, key, value, "TEST_CORRESPONDENCE_VISIBLE_MRZ");
}

void ReadItem(DocumentFields& f, const std::string& item) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) return;
    const std::string key = Trim(item.substr(0, colon));
    const std::string value = Trim(item.substr(colon + 1));

    if (key == "ID_NUMBER") {
        addParam(f, document::DNI_NUMBER, value);
    } else if (key == "NAME") {
        addParam(f, document::DNI_FIRSTNAME, value);
    } else if (key == "SURNAME") {
        // Testing for empty avoids a leading blank: items "GARCIA" and then "LOPEZ" give "GARCIA
        // LOPEZ".
        f.surnames = f.surnames.empty() ? value : f.surnames + " " + value;
    } else if (key == "DOC_NUMBER") {
        addParam(f, document::DOC_NUMBER, value);
        f.docNumberSeen = true;
    } else if (key == "TYPE") {
        if (value == "IDENTITY")
            f.identitySeen = true;
        else
            f.otherTypeSeen = true;
    }
    checkSecurityTests(f, key, value);
    // For these four the parameter name doubles as the item key, so the pair passes through under
    // its own name.
    addFieldParam(f, key, value, document::SEX);
    addFieldParam(f, key, value, document::NATIONALITY);
    addFieldParam(f, key, value, document::BIRTHDATE);
    addFieldParam(f, key, value, document::EXPIRY);
}

}  // namespace

DocumentFields ParseOutputFields(const char* text) {
    DocumentFields f;
    if (!text) return f;
    const char* p = text;
    for (;;) {
        const char* end = strchr(p, '#');
        size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        // "A:1##B:2" gives lengths 3, 0 and 3; the empty piece is skipped, as is the one after a
        // trailing "#".
        if (length > 0) ReadItem(f, std::string(p, length));
        if (!end) break;
        p = end + 1;
    }
    return f;
}

}  // namespace idvista
