/*
 * Turns one raw scanner report into a number and surnames, keeping no state between calls. A
 * report that is refused comes back with both texts empty.
 */
#include "barcode.h"

namespace lineola {

namespace {
constexpr int kHeaderSize = 6;
constexpr int kKindByte = 4;
constexpr int kNumberStart = 6;
constexpr int kNumberLength = 8;
constexpr int kTextStart = 14;
}  // namespace

Barcode parseBarcode(const unsigned char* report, int n) {
    Barcode barcode;
    // The length is tested first, so byte 4 is read only when it was delivered; a negative n stops
    // here too.
    if (n < kHeaderSize || report[kKindByte] != kIdentityCardKind) return barcode;
    barcode.supported = true;

    for (int i = kNumberStart; i < n && i < kNumberStart + kNumberLength && report[i] != 0; ++i)
        barcode.number += static_cast<char>(report[i]);

    // The surnames lie between the text's last blank and its first 0x00 byte.
    int lastBlank = -1;
    int firstNul = -1;
    for (int i = kTextStart; i < n; ++i) {
        if (report[i] == ' ') lastBlank = i;
        if (report[i] == 0 && firstNul < 0) firstNul = i;
    }
    // With the last blank at 20 and the first zero at 25, the 25 - 20 - 1 = 4 bytes 21 to 24 are
    // copied.
    if (lastBlank >= 0 && firstNul >= 0 && lastBlank + 1 < firstNul)
        barcode.surnames.assign(reinterpret_cast<const char*>(report) + lastBlank + 1,
                                static_cast<size_t>(firstNul - lastBlank - 1));
    return barcode;
}

}  // namespace lineola
