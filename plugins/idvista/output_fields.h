#pragma once
// The scanner library's field text read into the document field vocabulary: the fields it
// names, the document kind, and the outcome of its security tests.
//
// The text is a row of "#"-separated items KEY:VALUE (key before the first ":", value after
// it, both trimmed of white space); empty items and items without ":" are skipped; keys and
// the values "IDENTITY" and "FAIL" are compared exactly.
#include <string>
#include <utility>
#include <vector>

namespace idvista {

// At most this many parameters come from items, so the fixed tail of a response (up to
// eight parameters) always fits the 40 of a parameter list.
constexpr size_t kMaxItemParameters = 32;

struct DocumentFields {
    // DNI_NUMBER, DNI_FIRSTNAME, DOC_NUMBER, SEX, NATIONALITY, BIRTHDATE and EXPIRY, in the
    // order of their items, each as often as its key occurs (at most kMaxItemParameters).
    std::vector<std::pair<std::string, std::string>> items;
    std::string surnames;        // SURNAME values joined with one blank
    bool docNumberSeen = false;  // a DOC_NUMBER item: the read succeeds
    bool identitySeen = false;   // a TYPE item of value IDENTITY
    bool otherTypeSeen = false;  // a TYPE item of any other value
    bool notValidated = false;   // a security test failed
    int errorCode = 0;           // number of the last failed test that names one
};

// Reads the field text (nullptr counts as empty).
DocumentFields ParseOutputFields(const char* text);

}  // namespace idvista
