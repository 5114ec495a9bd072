/*
 * Computes the CRC one byte at a time with shifts instead of a table.
 */
#include "crc_a.h"

namespace tessera {

void ComputeCRC16A(const uint8_t* data, size_t length, uint8_t out[2]) {
    uint16_t crc = 0x6363;
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = static_cast<uint8_t>(data[i] ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    // With no data the start value comes out unchanged, as 63 63.
    out[0] = static_cast<uint8_t>(crc & 0xFF);
    out[1] = static_cast<uint8_t>(crc >> 8);
}

}  // namespace tessera
