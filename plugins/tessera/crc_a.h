#pragma once
// CRC_A of ISO/IEC 14443-3: polynomial x^16 + x^12 + x^5 + 1, least significant bit first,
// initial value 0x6363, no final XOR.
#include <cstddef>
#include <cstdint>

namespace tessera {

// The CRC of `length` bytes, low byte first in out[0], high byte in out[1].
void ComputeCRC16A(const uint8_t* data, size_t length, uint8_t out[2]);

}  // namespace tessera
