#pragma once
// The machine-readable zone of an identity card (TD1: three lines of 30 characters) or a
// passport (TD3: two lines of 44), as an MRZ reader sends it, turned into a DocumentInfo:
// the fields and the outcome of the check digits, or the raw bytes when the text is no zone
// that can be parsed. Character positions in the comments count from 1 within a line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mrzline {

struct DocumentInfo {
    bool parsed = false;         // true: a zone was parsed; false: raw bytes only
    std::string rawBytes;        // raw records: every byte of the record
    std::string rawText;         // raw records: the record up to its first 0 byte
    std::string documentCode;    // line 1, characters 1 to 5
    std::string nationality;     // 3 characters
    std::string documentNumber;  // the number of the document itself
    std::string dniNumber;       // the holder's personal number
    std::string birthDate;       // 6 characters as printed
    std::string expiryDate;      // 6 characters as printed
    std::string givenNames;
    std::string surnames;
    std::string sex;           // 1 character, "?" for a filler
    std::string optionalData;  // fillers as blanks
    bool failed = false;       // any check failed
    int firstFailedCheck = 0;  // 1 to 4, 0 when none failed
};

// Numbers of the checks (the first that fails is reported).
enum MrzCheck : int {
    kCheckDocumentNumber = 1,
    kCheckBirthDate = 2,
    kCheckExpiry = 3,
    kCheckComposite = 4,  // the whole-zone check digit
};

// The bytes that open and close a frame of the reader (at most 16 each); by default
// 0x1C 0x02 and 0x03 0x1D.
struct Framing {
    Framing();
    std::vector<uint8_t> start;
    std::vector<uint8_t> end;
};

constexpr size_t kMaxFramingBytes = 16;

// A comma-separated list of decimal byte values ("28,2"; blanks around items allowed; ""
// or only blanks is no byte) into bytes, at most kMaxFramingBytes (further items are
// ignored once read). False, with out untouched, when an item is no number from 0 to 255.
bool ParseByteList(const std::string& text, std::vector<uint8_t>& out);

// ICAO 9303 check digit: "<" counts 0, digits their value, "A" to "Z" 10 to 35, anything
// else -1; weights 7, 3, 1 by position; the sum's remainder (truncating) against
// check - '0'. A check character "<" never passes.
bool mrzCheckDigit(const std::string& text, char check);

// Parsers of a text split into lines (CR, DLE or DLE CR ends a line). False when the text
// is no zone of that format; info then holds partial fields and must be dropped.
bool parseTD1(const std::string& text, DocumentInfo& info);
bool parseTD3(const std::string& text, DocumentInfo& info);

// One record of the reader: nothing when it holds no more bytes than the framing;
// otherwise the zone between the framing bytes (or, when they do not match, the whole
// record) parsed by its first character ("A", "C", "I": TD1; "P": TD3), else a raw record.
// Parsing stops at the first 0 byte.
std::optional<DocumentInfo> ParseRecord(const std::string& record, const Framing& framing);

}  // namespace mrzline
