#pragma once
// The "PROX_DATA" code of a contact-less card's ATR: 60 bits of the last 65 bits of its
// historical bytes, as 15 hex digits.

namespace chipsy {

// atrHex: the ATR's hex text. It must be 3B, T0 and T0 historical bytes (no interface
// bytes) with at least 65 bits after the first historical byte. out: 16 characters; on
// success it holds the 15 upper-case hex digits and their NUL. False, out untouched,
// otherwise.
bool decodeProxData(const char* atrHex, char* out);

}  // namespace chipsy
