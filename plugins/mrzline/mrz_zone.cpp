/*
 * Turns one record of an MRZ reader into a DocumentInfo, or into a raw record when no zone can be
 * parsed. ParseRecord strips the framing, cuts at the first 0 byte and picks parseTD1 or parseTD3
 * by the first character. Both go through SplitLines first, because its width check is what keeps
 * the later reads by position inside the lines. Check records a wrong check digit in the info
 * without stopping the parse, so a zone with failed checks still counts as parsed.
 */
#include "mrz_zone.h"

#include <algorithm>
#include <iterator>

namespace mrzline {

namespace {

constexpr char kFiller = '<';
constexpr char kCR = 0x0D;
constexpr char kDLE = 0x10;
constexpr size_t kTD1Width = 30;
constexpr size_t kTD3Width = 44;

// Characters first..last (positions from 1) of a line.
std::string Positions(const std::string& line, size_t first, size_t last) {
    return line.substr(first - 1, last - first + 1);
}

char At(const std::string& line, size_t position) {
    return line[position - 1];
}

std::string WithoutFillers(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != kFiller) out += c;
    return out;
}

std::string FillersAsBlanks(std::string text) {
    for (char& c : text)
        if (c == kFiller) c = ' ';
    return text;
}

// The first `count` lines of the text, each `width` characters long. False when there are
// fewer lines or one of them has another length.
bool SplitLines(const std::string& text, size_t count, size_t width,
                std::vector<std::string>& lines) {
    lines.clear();
    size_t at = 0;
    while (lines.size() < count) {
        // The text ran out before count lines were found. Text after the last wanted line is not
        // looked at.
        if (at >= text.size()) return false;
        size_t end = at;
        while (end < text.size() && text[end] != kCR && text[end] != kDLE) ++end;
        lines.push_back(text.substr(at, end - at));
        if (lines.back().size() != width) return false;
        // DLE CR has to count as one line end: if the CR were left, it would end an empty line
        // next, and the width test would refuse the whole zone.
        if (end < text.size() && text[end] == kDLE && end + 1 < text.size() && text[end + 1] == kCR)
            ++end;
        at = end + 1;
    }
    return true;
}

void Check(DocumentInfo& info, int check, bool passed) {
    if (passed) return;
    info.failed = true;
    // Only the first failure sets the number; later ones leave it alone. Both parsers check in the
    // order 1 to 4, so the lowest failing number is kept.
    if (info.firstFailedCheck == 0) info.firstFailedCheck = check;
}

// A field checked as printed (fillers count 0 in place); its value without fillers.
std::string CheckedField(DocumentInfo& info, int check, const std::string& printed, char digit) {
    // The digit is tested before the fillers go, since weights follow the position: removing a "<"
    // from the middle would shift the weights of the characters after it.
    Check(info, check, mrzCheckDigit(printed, digit));
    return WithoutFillers(printed);
}

std::string SexOf(char c) {
    return c == kFiller ? "?" : std::string(1, c);
}

// Surnames up to the first "<<", given names after it (trailing blanks removed, but never
// the first character).
void Names(const std::string& zone, DocumentInfo& info) {
    // Without "<<", split is npos and substr takes the whole zone as surnames.
    // "GARCIA<LOPEZ<<ANA<MARIA<<<" gives "GARCIA LOPEZ" and "ANA MARIA".
    const size_t split = zone.find("<<");
    info.surnames = FillersAsBlanks(zone.substr(0, split));
    if (split == std::string::npos) {
        info.givenNames.clear();
        return;
    }
    std::string given = FillersAsBlanks(zone.substr(split + 2));
    while (given.size() > 1 && given.back() == ' ') given.pop_back();
    info.givenNames = given;
}

// The Chilean personal number of line 2, positions 19 to 28: characters other than fillers
// in order; a filler before a filler is skipped; a filler before anything else ends the
// number with that character.
std::string ChileanNumber(const std::string& l2) {
    std::string number;
    for (size_t p = 19; p <= 28; ++p) {
        const char c = At(l2, p);
        if (c != kFiller) {
            number += c;
            continue;
        }
        // At p = 28 this reads position 29, still inside the 30-character line. With "12345678<9"
        // in positions 19 to 28, the filler at 27 is followed by "9", so the number is
        // "123456789".
        const char next = At(l2, p + 1);
        if (next == kFiller) continue;
        number += next;
        break;
    }
    return number;
}

int CharacterValue(char c) {
    if (c == kFiller) return 0;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return -1;
}

}  // namespace

Framing::Framing() {
    static const uint8_t kStart[] = {0x1C, 0x02};
    static const uint8_t kEnd[] = {0x03, 0x1D};
    start.assign(std::begin(kStart), std::end(kStart));
    end.assign(std::begin(kEnd), std::end(kEnd));
}

bool ParseByteList(const std::string& text, std::vector<uint8_t>& out) {
    static const char kBlanks[] = " \t";
    // Items are collected here and copied to out only at the end, which keeps out unchanged when a
    // later item is bad.
    std::vector<uint8_t> bytes;
    if (text.find_first_not_of(kBlanks) == std::string::npos) {
        out.clear();
        return true;
    }
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
        const size_t first = item.find_first_not_of(kBlanks);
        // An item with nothing but blanks is an error once the list has other content, so "28,,2"
        // and "28," are both refused.
        if (first == std::string::npos) return false;
        const size_t last = item.find_last_not_of(kBlanks);
        int value = 0;
        for (size_t i = first; i <= last; ++i) {
            if (item[i] < '0' || item[i] > '9') return false;
            value = value * 10 + (item[i] - '0');
            // Testing inside the loop also keeps value from overflowing on a long run of digits:
            // it never gets past 2559.
            if (value > 255) return false;
        }
        // Items beyond the limit are still checked above, so a bad seventeenth item makes the
        // whole list fail.
        if (bytes.size() < kMaxFramingBytes) bytes.push_back(static_cast<uint8_t>(value));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    out = bytes;
    return true;
}

bool mrzCheckDigit(const std::string& text, char check) {
    static const int kWeights[] = {7, 3, 1};
    int sum = 0;
    // Example: "900115" sums 9*7 + 0*3 + 0*1 + 1*7 + 1*3 + 5*1 = 78, so the check character must
    // be "8". A "<" as check character would need a remainder of 12, which cannot occur.
    for (size_t i = 0; i < text.size(); ++i) sum += CharacterValue(text[i]) * kWeights[i % 3];
    return sum % 10 == check - '0';
}

bool parseTD1(const std::string& text, DocumentInfo& info) {
    std::vector<std::string> lines;
    if (!SplitLines(text, 3, kTD1Width, lines)) return false;
    const std::string& l1 = lines[0];
    const std::string& l2 = lines[1];
    const std::string& l3 = lines[2];
    // Set before the long-number test below can still return false, so the return value, not this
    // flag, tells a caller whether the parse succeeded.
    info.parsed = true;
    info.documentCode = Positions(l1, 1, 5);

    if (At(l1, 15) == kFiller) {
        // A long document number: its first nine characters, a filler, then the rest in the
        // optional data up to the first filler, whose last character is the check digit.
        const std::string first = Positions(l1, 6, 14);
        const std::string optional = Positions(l1, 16, 30);
        // With "1234<<<" at the start of the optional data, rest becomes "1234", then the digit
        // "4" is split off and "123" completes the number. A filler right at position 16 leaves
        // rest empty and the zone is refused.
        std::string rest = optional.substr(0, optional.find(kFiller));
        if (rest.empty()) return false;
        const char digit = rest.back();
        rest.pop_back();
        // The filler of position 15 stays in the checked text: it adds 0 but takes a weight, so
        // the first character of rest is weighted 3, not 7.
        Check(info, kCheckDocumentNumber, mrzCheckDigit(first + kFiller + rest, digit));
        info.documentNumber = first + rest;
    } else {
        info.documentNumber =
            CheckedField(info, kCheckDocumentNumber, Positions(l1, 6, 14), At(l1, 15));
        if (Positions(l1, 3, 5) == "ESP") info.dniNumber = WithoutFillers(Positions(l1, 16, 30));
    }
    // When no personal number was found, the document number moves to dniNumber and documentNumber
    // is left empty. This relies on info arriving fresh, with dniNumber still empty.
    if (info.dniNumber.empty()) info.dniNumber.swap(info.documentNumber);

    info.birthDate = Positions(l2, 1, 6);
    Check(info, kCheckBirthDate, mrzCheckDigit(info.birthDate, At(l2, 7)));
    info.sex = SexOf(At(l2, 8));
    info.expiryDate = Positions(l2, 9, 14);
    Check(info, kCheckExpiry, mrzCheckDigit(info.expiryDate, At(l2, 15)));
    info.nationality = Positions(l2, 16, 18);

    if (At(l1, 1) == 'I' && At(l1, 2) != 'D' && Positions(l1, 3, 5) == "CHL") {
        std::string personal = ChileanNumber(l2);
        if (!personal.empty()) {
            // For "CHL" dniNumber holds the document number after the swap above, so it goes back
            // to its own field before the personal number replaces it.
            info.documentNumber = info.dniNumber;
            info.dniNumber = personal;
        }
    }

    // The composite check digit; a second form without the last three optional characters
    // is accepted as well.
    const std::string head = Positions(l1, 6, 30) + Positions(l2, 1, 7) + Positions(l2, 9, 15);
    // Sex and nationality are not in the composite text; the dates go in with their own check
    // digits. If positions 27 to 29 are fillers, both forms below give the same sum.
    const char composite = At(l2, 30);
    Check(info, kCheckComposite,
          mrzCheckDigit(head + Positions(l2, 19, 29), composite) ||
              mrzCheckDigit(head + Positions(l2, 19, 26), composite));

    info.optionalData = FillersAsBlanks(Positions(l2, 19, 29));
    Names(l3, info);
    return true;
}

bool parseTD3(const std::string& text, DocumentInfo& info) {
    std::vector<std::string> lines;
    if (!SplitLines(text, 2, kTD3Width, lines)) return false;
    const std::string& l1 = lines[0];
    const std::string& l2 = lines[1];
    info.parsed = true;
    info.documentCode = Positions(l1, 1, 5);
    Names(Positions(l1, 6, 44), info);
    info.documentNumber = CheckedField(info, kCheckDocumentNumber, Positions(l2, 1, 9), At(l2, 10));
    info.dniNumber = info.documentNumber;
    info.nationality = Positions(l2, 11, 13);
    info.birthDate = Positions(l2, 14, 19);
    Check(info, kCheckBirthDate, mrzCheckDigit(info.birthDate, At(l2, 20)));
    info.sex = SexOf(At(l2, 21));
    info.expiryDate = Positions(l2, 22, 27);
    Check(info, kCheckExpiry, mrzCheckDigit(info.expiryDate, At(l2, 28)));
    info.optionalData = FillersAsBlanks(Positions(l2, 29, 42));
    // The weights run on over the joined pieces: position 14 comes eleventh and gets weight 3.
    // Position 43 is covered only by this check.
    Check(info, kCheckComposite,
          mrzCheckDigit(Positions(l2, 1, 10) + Positions(l2, 14, 20) + Positions(l2, 22, 43),
                        At(l2, 44)));
    return true;
}

std::optional<DocumentInfo> ParseRecord(const std::string& record, const Framing& framing) {
    const size_t startCount = framing.start.size();
    const size_t endCount = framing.end.size();
    // This guard keeps the comparisons below within the record. With the default framing, a record
    // needs at least five bytes.
    if (record.size() <= startCount + endCount) return std::nullopt;

    std::string zone = record;
    const auto byte = [](char c) { return static_cast<uint8_t>(c); };
    // Both ends must match, or nothing is stripped. The bytes are compared as uint8_t because a
    // signed char would make values from 0x80 up negative and never equal.
    const bool framed = std::equal(framing.start.begin(), framing.start.end(), record.begin(),
                                   [&](uint8_t f, char c) { return f == byte(c); }) &&
                        std::equal(framing.end.begin(), framing.end.end(), record.end() - endCount,
                                   [&](uint8_t f, char c) { return f == byte(c); });
    if (framed) zone = record.substr(startCount, record.size() - startCount - endCount);
    zone = zone.substr(0, zone.find('\0'));

    DocumentInfo info;
    bool parsed = false;
    if (!zone.empty()) {
        if (zone[0] == 'A' || zone[0] == 'C' || zone[0] == 'I') parsed = parseTD1(zone, info);
        if (zone[0] == 'P') parsed = parseTD3(zone, info);
    }
    if (parsed) return info;
    // A fresh object, since a failed parser may have left fields and the parsed flag set in info.
    // rawBytes keeps the framing and whatever follows a 0 byte.
    DocumentInfo raw;
    raw.rawBytes = record;
    raw.rawText = record.substr(0, record.find('\0'));
    return raw;
}

}  // namespace mrzline
