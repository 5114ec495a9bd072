/*
 * Enciphers or deciphers one 8-byte block with nettle's single DES, setting the key afresh on each
 * call so that no state passes between calls.
 */
#include "nettle_reference.h"

#include <nettle/des.h>

namespace tessera_test {

void NettleEncipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    des_ctx context;
    (void)nettle_des_set_key(&context, key);
    nettle_des_encrypt(&context, DES_BLOCK_SIZE, out, in);
}

void NettleDecipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    des_ctx context;
    (void)nettle_des_set_key(&context, key);
    nettle_des_decrypt(&context, DES_BLOCK_SIZE, out, in);
}

}  // namespace tessera_test
