#pragma once
// Binary values in a client's encoding, written piece by piece: any stretch of the encoded
// text can be made from the bytes alone, so a large value is encoded as it is sent, into a
// small buffer, and never held encoded as a whole.
#include <cstddef>

// Characters that length bytes take in the encoding: Base64 for ENC_MIME, upper-case
// hexadecimal for any other kind (as EncodeBinary writes them).
size_t EncodedLength(int encoding, size_t length);
// Writes the characters from the offset "from" of the encoding of the bytes into out, at
// most max of them (no NUL), the same characters EncodeBinary gives there; returns how many.
size_t EncodeRange(int encoding, const void* bytes, size_t length, size_t from, char* out,
                   size_t max);
