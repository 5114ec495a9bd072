#pragma once
// The Wiegand frame that a proximity reader hands over inside a card's ATR, and the card
// and facility numbers cut out of it at configured bit positions.
#include <string>

namespace pulsar {

// Where the numbers lie. The frame is the last `total` bits of the ATR's data bits (the
// historical bytes after the first one); positions count from 0 at the frame's first bit.
struct WiegandLayout {
    int total = 26;      // NBITS_TOTAL
    int cardBits = 16;   // NBITS_CARD, at most 60
    int systemBits = 8;  // NBITS_SYSTEM, at most 60
    int cardPos = 9;     // POSBIT_CARD
    int systemPos = 1;   // POSBIT_SYSTEM
};

// Cuts the card and facility numbers out of the ATR's hex text as upper-case hex texts
// (cardHex, systemHex: 16 characters each, zeroed first). False when the ATR is not
// 3B, T0 and T0 historical bytes, is 64 characters or longer, holds fewer data bits than
// the frame, or a number's field lies outside the data bits (or is negative, or longer
// than 60 bits); logLine then receives the trace-log line naming the cause (empty for an
// ATR text that is empty or too long).
bool getProxData(const WiegandLayout& layout, const char* atrHex, char* cardHex, char* systemHex,
                 std::string* logLine);

// The n bits of bytes (byteCount of them) from bit `from` on (0 = the first byte's top
// bit), read as one number, as upper-case hex of (n + 3) / 4 digits into out (n at most
// 60). Bits past the last byte count as 0. n 0 gives an empty text.
void extractBits(int from, int n, const unsigned char* bytes, int byteCount, char* out);

}  // namespace pulsar
