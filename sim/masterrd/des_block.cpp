#include "des_block.h"

#include <nettle/des.h>

#include <cstring>

namespace masterrd_sim {

namespace {

void Setup(des_ctx& context, const uint8_t key[8]) {
    // The result only tells a weak key, which a DESFire card takes like any other.
    (void)nettle_des_set_key(&context, key);
}

}  // namespace

void DesEncipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    des_ctx context;
    Setup(context, key);
    nettle_des_encrypt(&context, DES_BLOCK_SIZE, out, in);
    memset(&context, 0, sizeof context);
}

void DesDecipher(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    des_ctx context;
    Setup(context, key);
    nettle_des_decrypt(&context, DES_BLOCK_SIZE, out, in);
    memset(&context, 0, sizeof context);
}

}  // namespace masterrd_sim
