#pragma once
// Machine-readable zones made from a document's fields, the way an issuing state prints
// them (ICAO 9303): TD1 identity cards (three lines of 30), TD3 passports (two lines of 44),
// and two national TD1 layouts: the Spanish card (personal number in line 1) and the
// Chilean card (personal number in line 2). Check digits are computed here (7-3-1 weights
// over the field as printed, fillers counting 0); any of them can be spoiled on purpose.
//
// The people are made up, except the ICAO specimens (ERIKSSON, document D23145890 and the
// long number D23145890734).
#include <string>
#include <vector>

namespace mrz_sim {

enum class Layout {
    TD1,      // identity card of any state: optional data in lines 1 and 2
    TD3,      // passport
    Spanish,  // TD1 with the personal number in line 1, positions 16 to 30
    Chilean,  // TD1 with the personal number in line 2, positions 19 to 28
};

struct Document {
    Layout layout = Layout::TD1;
    std::string type = "I<";  // document code, 2 characters
    std::string issuer = "UTO";
    // TD1 numbers over 9 characters are printed in the long form (the rest in line 1's
    // optional data, then its check digit).
    std::string number = "D23145890";
    std::string personalNumber;  // Spanish and Chilean layouts (Chilean: its last
                                 // character is printed after a filler)
    std::string optional1;       // TD1: line 1's optional data (after a long number's rest)
    std::string optional2;       // TD1: line 2, 19 to 29; TD3: line 2, 29 to 42
    std::string birth = "740812";
    char sex = 'F';
    std::string expiry = "120415";
    std::string nationality = "UTO";
    std::string surnames = "ERIKSSON";  // blanks become fillers
    std::string givenNames = "ANNA MARIA";
    // Checks to spoil: bit n (1 << n) for check n: 1 document number, 2 birth date,
    // 3 expiry date, 4 composite. The composite is computed over the spoiled digits, so it
    // fails only when its own bit is set.
    unsigned spoil = 0;
};

// The check digit of a text as printed.
char CheckDigit(const std::string& text);

// The zone's lines (without line ends).
std::vector<std::string> ZoneLines(const Document& document);

// Samples.
Document SpecimenTD1();         // ICAO: I<UTOD231458907...
Document SpecimenTD3();         // ICAO: P<UTOERIKSSON<<ANNA<MARIA, L898902C3
Document SpecimenLongNumber();  // ICAO: TD1 with document number D23145890734
Document SpanishCard();         // IDESP, document ABC123456, personal number 12345678Z
Document ChileanCard();         // INCHL, personal number 12345678K
// A sample by name ("td1", "td3", "long", "esp", "chl"); false for another name.
bool Sample(const std::string& name, Document& out);

}  // namespace mrz_sim
