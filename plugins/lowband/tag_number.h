#pragma once
// Lowband tag numbers and the reader's application list as texts.
#include <cstdint>
#include <string>

namespace lowband {

// Two decimal groups: bits 52-63 as a signed 12-bit number in at least 3 characters, then
// bits 0-51 as a signed 52-bit number in at least 15; 18 characters when both fit, up to 22.
std::string FormatTagNumber(uint64_t number);

// The reverse, from a card text: its first 3 characters and the next 15, each read as a
// signed decimal number (leading blanks and a sign allowed, up to the first other
// character), give the low 12 bits of bits 52-63 and the low 52 bits of bits 0-51.
uint64_t ParseCardNumber(const char* text);

// The application list answer: after its first byte, one entry for each whole group of
// three bytes (application id, two version numbers), "<name>V<a>.<b>", joined with ", ".
std::string ApplicationList(const uint8_t* data, int length);

}  // namespace lowband
