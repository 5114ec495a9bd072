#pragma once
// Single DES on one 8-byte block, by nettle. Kept apart from the library's exports: nettle's
// header defines des_encrypt and des_decrypt as macros.
#include <cstdint>

namespace masterrd_sim {

// The parity bits of the key are ignored, and weak keys (the all-zero factory key among
// them) are used as they are.
void DesEncipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);
void DesDecipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);

}  // namespace masterrd_sim
