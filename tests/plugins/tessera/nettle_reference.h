#pragma once
// Single DES by nettle, the reference the card layer's chaining is checked against (kept
// apart: nettle's header defines des_encrypt and des_decrypt as macros).
#include <cstdint>

namespace tessera_test {

void NettleEncipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);
void NettleDecipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]);

}  // namespace tessera_test
