#pragma once
// Values of a Transpo tag: 4-byte blocks holding decimal texts packed one digit a nibble.
#include <array>
#include <cstdint>
#include <string>

namespace transpo {

using Block = std::array<uint8_t, 4>;

// The first `width` characters of the text, each a 4-bit digit (0 for a non-digit).
uint64_t PackDigits(const char* text, int width);

Block LittleEndian(uint32_t value);
uint32_t FromLittleEndian(const Block& block);
Block BigEndian(uint32_t value);
uint32_t FromBigEndian(const Block& block);

// Upper-case hexadecimal with at least `width` digits.
std::string HexText(uint64_t value, int width);

}  // namespace transpo
