#pragma once
// Hex texts of the PC/SC devices: upper-case, two characters a byte, no separators,
// NUL-terminated. A buffer for the hex form of n bytes holds 2n + 1 characters.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pcsc {

// Fills bytes with characterCount / 2 bytes, each from two hex characters of hexText (an
// odd last character is ignored; a character that is no hex digit counts as 0).
void hexToBytes(const char* hexText, unsigned char* bytes, int characterCount);
// Writes the hex text of count bytes (empty for count 0 or less) into text.
void bytesToHex(int count, char* text, const unsigned char* bytes);
// The value of the first length hex digits of text (either case; the text ends earlier at
// its NUL), modulo 2^64.
uint64_t hexToUInt64(int length, const char* text);
// The unsigned decimal text of the value of a hex digit text (hexToUInt64 of all of it):
// "0123" gives "291", an empty text "0".
std::string hexToDecimal(const char* hexText);

}  // namespace pcsc
