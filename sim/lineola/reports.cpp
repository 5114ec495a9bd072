/*
 * Builds a fixed table of barcode reports once and looks them up by name. Each entry is put
 * together from a six-byte header, a number and a text, and the edge cases bend one of these
 * parts.
 */
#include "reports.h"

namespace lineola_sim {

namespace {

// Bytes 0 to 5: the header, byte 4 naming the barcode's kind.
std::string Header(unsigned char kind) {
    // The length 4 is needed because the literal holds zero bytes; without it the string would end
    // after 0x02.
    return std::string("\x02\x00\x00\x1A", 4) + static_cast<char>(kind) + std::string(1, '\0');
}

// Header, the identity number from byte 6, and from byte 14 on the text.
std::string Card(const std::string& number, const std::string& text, unsigned char kind = 0x11) {
    // Nothing is padded or checked: the text starts at byte 14 only when number has 8 characters.
    // With ten digits it starts at byte 16.
    return Header(kind) + number + text;
}

std::string Nul() {
    return std::string(1, '\0');
}

std::string FullWithoutNul() {
    std::string r = Card("56565656", "ADRIAN PUIG ");
    // Header, number and name make 6 + 8 + 12 = 26 bytes, so 998 X follow.
    r.resize(1024, 'X');
    return r;
}

// In "control-byte" the literal is split after \x01, since the D and A that follow would be read
// as more hex digits.
std::vector<Report> MakeReports() {
    return {
        {"card", "LUCIA FERRANDIZ, 30517294", Card("30517294", "LUCIA FERRANDIZ" + Nul())},
        {"card2", "TOMAS IRIBARREN, 58203617", Card("58203617", "TOMAS IRIBARREN" + Nul())},
        {"card3", "NURIA CASTELLO, 71946250", Card("71946250", "NURIA CASTELLO" + Nul())},
        {"short6", "the header alone (6 bytes)", Header(0x11)},
        {"short5", "5 bytes", Header(0x11).substr(0, 5)},
        {"ten-digits", "ten digits from byte 6", Card("8024613579", "PABLO ROIG" + Nul())},
        {"no-blank", "no blank before the 0x00", Card("12121212", "SOFIAVERA" + Nul())},
        {"blank-after-nul", "the only blank after the 0x00",
         Card("34343434", "SOFIA" + Nul() + " VERA")},
        {"no-nul", "1024 bytes without a 0x00 from byte 14", FullWithoutNul()},
        {"kind-12", "byte 4 = 0x12: another kind of barcode",
         Card("30517294", "LUCIA FERRANDIZ" + Nul(), 0x12)},
        {"markup", "& < ' in the number and the surname",
         Card("1&2<3'45", "ANA O'NEILL&<LEE" + Nul())},
        {"long-surname", "a surname of 70 characters with & and <",
         Card("90817263",
              "JOAN MONTSERRAT-DE-LA-VALL&AMPLE<SANT-JOAN-DE-LES-ABADESSES&<BAIX-LLOBREGAT" +
                  Nul())},
        {"control-byte", "a control byte (0x01) in the surname",
         Card("44556677", std::string("ROSA VI\x01") + "DAL" + Nul())},
        {"latin1", "a surname with a byte above 0x7F (0xD1)",
         Card("66778899", "JOSE MU\xD1OZ" + Nul())},
    };
}

}  // namespace

const std::vector<Report>& Reports() {
    // Built once and not changed, so the pointers FindReport gives out stay valid.
    static const std::vector<Report> reports = MakeReports();
    return reports;
}

const Report* FindReport(const std::string& name) {
    for (const Report& r : Reports())
        if (name == r.name) return &r;
    return nullptr;
}

}  // namespace lineola_sim
