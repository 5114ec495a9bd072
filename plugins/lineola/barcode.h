#pragma once
// The barcode report of the identity card as the scanner delivers it: a header whose byte 4
// names the kind of barcode (0x11 for the identity card), the identity number from byte 6
// (up to 8 characters, ended early by a 0x00 byte), and from byte 14 a text whose last word
// before its first 0x00 byte holds the surnames.
#include <string>

namespace lineola {

// Byte 4 of a supported report.
constexpr unsigned char kIdentityCardKind = 0x11;

struct Barcode {
    bool supported = false;  // long enough, and of the identity card's kind
    std::string number;      // possibly empty
    std::string surnames;    // possibly empty
};

// Reads the first n bytes of report (n is what the read returned: below 6, a failed read
// included, is not a supported report).
Barcode parseBarcode(const unsigned char* report, int n);

}  // namespace lineola
