/*
 * Turns a document's fields into the fixed-width lines of its machine-readable zone. ZoneLines
 * picks the passport builder or the card builder, which also serves the two national layouts. Both
 * pad the fields to width, put a check digit after those that carry one, and compute the composite
 * last, from slices of the lines already built. Those slices use fixed columns, so a change to a
 * field's width or order must be matched there. Nothing is shared between calls, and the samples
 * are returned by value.
 */
#include "mrz_document.h"

namespace mrz_sim {

namespace {

// The text cut or padded with fillers to the width; blanks become fillers.
std::string Field(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    for (char& c : out)
        if (c == ' ') c = '<';
    out.resize(width, '<');
    return out;
}

// The next digit, with 9 wrapping to 0, so the result always differs from the right one: 7 becomes
// 8.
char Spoiled(char digit) {
    return digit >= '0' && digit <= '9' ? static_cast<char>('0' + (digit - '0' + 1) % 10) : '0';
}

char Digit(const std::string& printed, const Document& d, int check) {
    const char digit = CheckDigit(printed);
    return d.spoil & (1u << check) ? Spoiled(digit) : digit;
}

// The double filler parts surnames from given names. When the text is too long, the end of the
// given names is lost first.
std::string Names(const Document& d, size_t width) {
    return Field(d.surnames + "<<" + d.givenNames, width);
}

std::vector<std::string> TD1(const Document& d) {
    std::string l1 = Field(d.type, 2) + Field(d.issuer, 3);
    if (d.number.size() > 9) {
        const std::string first = d.number.substr(0, 9);
        const std::string rest = d.number.substr(9);
        // For D23145890734 the digit covers D23145890<734: the sum is 259, so 9, and the line
        // holds D23145890<7349. The filler sits where a short number has its check digit, and it
        // takes up a weight although it counts 0.
        const char check = Digit(first + "<" + rest, d, 1);
        l1 += first + "<" + Field(rest + check + "<" + d.optional1, 15);
    } else {
        const std::string number = Field(d.number, 9);
        l1 += number + Digit(number, d, 1);
        const std::string optional = d.layout == Layout::Spanish ? d.personalNumber : d.optional1;
        l1 += Field(optional, 15);
    }

    std::string optional2 = d.optional2;
    if (d.layout == Layout::Chilean && !d.personalNumber.empty()) {
        const std::string& p = d.personalNumber;
        // 12345678K becomes 12345678<K, in place of optional2. The empty test above guards back()
        // and the size minus 1.
        optional2 = p.substr(0, p.size() - 1) + "<" + p.back();
    }
    const std::string birth = Field(d.birth, 6);
    const std::string expiry = Field(d.expiry, 6);
    std::string l2 = birth + Digit(birth, d, 2) + std::string(1, d.sex) + expiry +
                     Digit(expiry, d, 3) + Field(d.nationality, 3) + Field(optional2, 11);
    l2 += Digit(l1.substr(5, 25) + l2.substr(0, 7) + l2.substr(8, 7) + l2.substr(18, 11), d, 4);
    return {l1, l2, Names(d, 30)};
}

std::vector<std::string> TD3(const Document& d) {
    const std::string l1 = Field(d.type, 2) + Field(d.issuer, 3) + Names(d, 39);
    const std::string number = Field(d.number, 9);
    const std::string birth = Field(d.birth, 6);
    const std::string expiry = Field(d.expiry, 6);
    const std::string optional = Field(d.optional2, 14);
    // The optional data's digit comes straight from CheckDigit, so no spoil bit reaches it.
    std::string l2 = number + Digit(number, d, 1) + Field(d.nationality, 3) + birth +
                     Digit(birth, d, 2) + std::string(1, d.sex) + expiry + Digit(expiry, d, 3) +
                     optional + CheckDigit(optional);
    // Skips nationality (columns 10 to 12, from 0) and sex (20). The last slice is expiry 6 + 1
    // and optional data 14 + 1, 22 in all.
    l2 += Digit(l2.substr(0, 10) + l2.substr(13, 7) + l2.substr(21, 22), d, 4);
    return {l1, l2};
}

}  // namespace

// For 740812: 49 + 12 + 0 + 56 + 3 + 2 = 122, so 2. Characters other than digits and capitals
// count 0, and an empty text gives 0.
char CheckDigit(const std::string& text) {
    static const int kWeights[] = {7, 3, 1};
    int sum = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        int value = 0;
        if (c >= '0' && c <= '9') value = c - '0';
        if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
        sum += value * kWeights[i % 3];
    }
    return static_cast<char>('0' + sum % 10);
}

std::vector<std::string> ZoneLines(const Document& document) {
    return document.layout == Layout::TD3 ? TD3(document) : TD1(document);
}

Document SpecimenTD1() {
    // The member defaults are this specimen; changing one also changes the samples that don't set
    // that field.
    return Document();
}

Document SpecimenTD3() {
    Document d;
    d.layout = Layout::TD3;
    d.type = "P<";
    d.number = "L898902C3";
    d.optional2 = "ZE184226B";
    return d;
}

Document SpecimenLongNumber() {
    Document d;
    d.number = "D23145890734";
    return d;
}

Document SpanishCard() {
    Document d;
    d.layout = Layout::Spanish;
    d.type = "ID";
    d.issuer = "ESP";
    d.number = "ABC123456";
    d.personalNumber = "12345678Z";
    d.birth = "850317";
    d.sex = 'M';
    d.expiry = "300101";
    d.nationality = "ESP";
    d.surnames = "GARRIDO MONTERO";
    d.givenNames = "LUIS ALBERTO";
    return d;
}

Document ChileanCard() {
    Document d;
    d.layout = Layout::Chilean;
    d.type = "IN";
    d.issuer = "CHL";
    d.number = "A01234567";
    d.personalNumber = "12345678K";
    d.birth = "910528";
    d.sex = 'F';
    d.expiry = "290528";
    d.nationality = "CHL";
    d.surnames = "ROJAS SEPULVEDA";
    d.givenNames = "VALENTINA";
    return d;
}

// An unknown name leaves out untouched.
bool Sample(const std::string& name, Document& out) {
    if (name == "td1")
        out = SpecimenTD1();
    else if (name == "td3")
        out = SpecimenTD3();
    else if (name == "long")
        out = SpecimenLongNumber();
    else if (name == "esp")
        out = SpanishCard();
    else if (name == "chl")
        out = ChileanCard();
    else
        return false;
    return true;
}

}  // namespace mrz_sim
