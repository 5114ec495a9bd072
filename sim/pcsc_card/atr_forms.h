#pragma once
// ATRs of the card kinds the PC/SC readers report.
#include <cstdint>

#include "card.h"

namespace pcsc_sim {

// 3B 0N followed by the N historical bytes (N at most 15): no interface bytes, T=0.
Bytes HistoricalAtr(const Bytes& historical);
// The 20-byte storage-card form: 3B 8F 80 01 80 4F 0C A0 00 00 03 06, the standard byte,
// the two card-name bytes, four zero bytes and the check byte.
Bytes StorageCardAtr(uint8_t standard, uint16_t cardName);
// The 17-byte form of the contact-less reader: 3B 0F FF, thirteen made-up bytes and the
// card code in the last byte.
Bytes ShortFormAtr(uint8_t cardCode);
// The identity card's ATR: 3B 7F, the letters jDNIe at bytes 6 to 10, 90 00 at the end.
Bytes IdentityCardAtr();

// A Wiegand frame of frameBits bits (the value's low bits) in an ATR of the form
// 3B 0N: the first historical byte is firstByte, the frame is the last frameBits bits of
// the other N - 1, which are zero in front of it.
Bytes WiegandAtr(uint64_t frame, int frameBits, int historicalBytes, uint8_t firstByte = 0x00);
// The 26-bit Wiegand frame: even parity over the next 12 bits, 8 bits of facility code,
// 16 bits of card number, odd parity over the 12 bits before it.
uint64_t Wiegand26(unsigned facility, unsigned cardNumber);

}  // namespace pcsc_sim
