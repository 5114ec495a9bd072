#pragma once
// The texts Tessera puts on a card and in its answers: numbers right-aligned in a field of
// sixteen '0', the formatting stamp, and the card serial number.
#include <cstdint>
#include <ctime>
#include <string>

namespace tessera {

// A field of sixteen '0' whose last n characters become the first n of value (n the smaller
// of value's length and 16). field holds 17 bytes.
void RightAlign(char field[17], const char* value);

// The three chunks of card file 2 written at a format (offsets 16, 32 and 48): the local
// date "%Y-%m-%d" and time "%H:%M:%S" of `when`, each right-aligned, and "00000001"
// followed by "00000361". Each chunk holds 17 bytes.
void formatDateTime(const struct tm& when, char date[17], char time[17], char counters[17]);

// The serial number of a DESFire card from its 7 UID bytes: "%02X" each, byte 0 first (byte 6
// first when invert), or, when not hexadecimal, those 14 digits read as one number and
// written in decimal.
std::string formatCardSN(const uint8_t uid[7], bool invert, bool hexadecimal);

// The serial number of the 4 UID bytes of cascade level 1, read as an unsigned 32-bit
// little-endian number, in decimal.
std::string UidNumber(const uint8_t uid[4]);

}  // namespace tessera
