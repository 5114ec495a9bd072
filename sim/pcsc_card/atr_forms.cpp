/*
 * Assembles answer-to-reset byte strings, some from fixed bytes and some from values packed in at
 * set positions. Wiegand26 makes a frame that WiegandAtr can place at the end of the historical
 * bytes, and HistoricalAtr puts the two leading bytes in front.
 */
#include "atr_forms.h"

#include <algorithm>

namespace pcsc_sim {

Bytes HistoricalAtr(const Bytes& historical) {
    Bytes atr(historical.size() + 2);
    atr[0] = 0x3B;
    // The count has only the low four bits, so 15 is the largest that fits.
    atr[1] = static_cast<uint8_t>(historical.size() & 0x0F);
    std::copy(historical.begin(), historical.end(), atr.begin() + 2);
    return atr;
}

Bytes StorageCardAtr(uint8_t standard, uint16_t cardName) {
    Bytes atr = {0x3B,
                 0x8F,
                 0x80,
                 0x01,
                 0x80,
                 0x4F,
                 0x0C,
                 0xA0,
                 0x00,
                 0x00,
                 0x03,
                 0x06,
                 standard,
                 static_cast<uint8_t>(cardName >> 8),
                 static_cast<uint8_t>(cardName & 0xFF),
                 0x00,
                 0x00,
                 0x00,
                 0x00};
    uint8_t check = 0;
    // The first byte, 0x3B, stays out of the check. XOR over all later bytes, the check included,
    // therefore gives zero.
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    atr.push_back(check);
    return atr;
}

Bytes ShortFormAtr(uint8_t cardCode) {
    Bytes atr = {0x3B, 0x0F, 0xFF, 0x56, 0x45, 0x4C, 0x54, 0x01,    0x02,
                 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, cardCode};
    return atr;
}

Bytes IdentityCardAtr() {
    return {0x3B, 0x7F, 0x38, 0x00, 0x00, 0x00, 0x6A, 0x44, 0x4E, 0x49,
            0x65, 0x10, 0x02, 0x4C, 0x34, 0x01, 0x13, 0x03, 0x90, 0x00};
}

Bytes WiegandAtr(uint64_t frame, int frameBits, int historicalBytes, uint8_t firstByte) {
    Bytes historical(static_cast<size_t>(historicalBytes), 0);
    if (historicalBytes > 0) historical[0] = firstByte;
    int dataBits = 8 * (historicalBytes - 1);
    // Bit i of the frame (0 = its first, most significant bit) lands at data bit
    // dataBits - frameBits + i, counted from the top of the second historical byte.
    for (int i = 0; i < frameBits && i < 64; ++i) {
        // With 26 bits and 5 historical bytes there are 32 data bits, so the first frame bit lands
        // at 6 (historical[1], mask 0x02) and the last at 31 (historical[4], mask 0x01). A frame
        // too long for the space loses its top bits.
        int bit = dataBits - frameBits + i;
        if (bit < 0) continue;
        if ((frame >> (frameBits - 1 - i)) & 1)
            historical[1 + bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
    return HistoricalAtr(historical);
}

uint64_t Wiegand26(unsigned facility, unsigned cardNumber) {
    uint64_t data = (static_cast<uint64_t>(facility & 0xFF) << 16) | (cardNumber & 0xFFFF);
    auto ones = [](uint64_t v) {
        int n = 0;
        // v &= v - 1 clears the lowest set bit, so the loop runs once per set bit.
        for (; v; v &= v - 1) ++n;
        return n;
    };
    uint64_t even = ones(data >> 12) % 2;       // makes the first 13 bits even
    uint64_t odd = 1 - ones(data & 0xFFF) % 2;  // makes the last 13 bits odd
    // Facility 1 and card 1 give data 0x10001: the upper half has one set bit, so even is 1; the
    // lower half has one, so odd is 0. The frame is 0x2020002.
    return even << 25 | data << 1 | odd;
}

}  // namespace pcsc_sim
