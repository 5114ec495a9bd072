/*
 * Checks a card's ATR text, then cuts two numbers out of its bit string as hex. getProxData
 * validates in a fixed order (text length, ATR shape, frame size, card field, system field) and
 * the first failure ends it. extractBits runs only after every check has passed, so a failure
 * cannot leave one number filled and the other empty.
 */
#include "wiegand_bits.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "pcsc_hex.h"

namespace pulsar {

namespace {

constexpr size_t kLongestAtrText = 63;
// 60 bits make 15 hex digits, which with the terminator exactly fill the 16-byte number texts.
constexpr int kLongestNumber = 60;
constexpr size_t kNumberTextSize = 16;

const char kFormLine[] =
    "Pulsar: ERROR: Number of PROX data bytes as string doesnt match ATR len =>";
const char kLengthLine[] =
    "Pulsar: ERROR: getProxData(): Lenght of data in the card is less than NBITS_TOTAL. Please "
    "review NBITS_TOTAL => ";
const char kCardBoundsLine[] =
    "Pulsar: ERROR: definition of Num Card is out of bounds. Please revise POSBIT_CARD and "
    "NBITS_CARD => ";
const char kSystemBoundsLine[] =
    "Pulsar: ERROR: definition of Num System is out of bounds. Please revise POSBIT_SYSTEM and "
    "NBITS_SYSTEM => ";

std::string Line(const char* text, int64_t number) {
    return text + std::to_string(number);
}

// A number's field: not negative, at most 60 bits, inside the data bits.
bool FieldFits(int pos, int bits, int64_t dataBits) {
    // The sum is taken in 64 bits, so a huge configured pos cannot overflow int and slip past the
    // check.
    return pos >= 0 && bits >= 0 && bits <= kLongestNumber &&
           static_cast<int64_t>(pos) + bits <= dataBits;
}

}  // namespace

void extractBits(int from, int n, const unsigned char* bytes, int byteCount, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(from) + i;
        int bit = 0;
        // Positions outside the buffer are not read and leave bit at 0. Bit 10, for example, lies
        // in byte 1 and is shifted right by 5.
        if (at >= 0 && at < 8 * static_cast<int64_t>(byteCount))
            bit = bytes[at / 8] >> (7 - at % 8) & 1;
        value = value << 1 | static_cast<uint64_t>(bit);
    }
    // Rounded up: 26 bits give 7 digits, the first holding only the top 2 bits.
    const int digits = (n + 3) / 4;
    for (int d = 0; d < digits; ++d) out[d] = kHex[value >> (4 * (digits - 1 - d)) & 0xF];
    out[digits] = '\0';
}

bool getProxData(const WiegandLayout& layout, const char* atrHex, char* cardHex, char* systemHex,
                 std::string* logLine) {
    memset(cardHex, 0, kNumberTextSize);
    memset(systemHex, 0, kNumberTextSize);
    logLine->clear();
    const size_t length = atrHex ? strlen(atrHex) : 0;
    if (length < 1 || length > kLongestAtrText) return false;

    // Texts under 4 characters fail the shape test below, since 2 * T0 + 4 is at least 4.
    unsigned char head[2] = {};
    pcsc::hexToBytes(atrHex, head, length < 4 ? static_cast<int>(length) : 4);
    // 3B, T0 and T0 historical bytes: 2 T0 + 4 characters.
    if (head[0] != 0x3B || 2u * head[1] + 4 != length) {
        *logLine = Line(kFormLine, static_cast<int64_t>(length));
        return false;
    }
    // The data bits follow the first historical byte ("3B00" has none, and fewer than 0).
    const int64_t dataBits = 8 * (static_cast<int64_t>(head[1]) - 1);
    const int byteCount = head[1] > 0 ? head[1] - 1 : 0;
    // The extra byte keeps data() on real storage when there are no data bytes.
    std::vector<unsigned char> bytes(static_cast<size_t>(byteCount) + 1);
    if (byteCount > 0) pcsc::hexToBytes(atrHex + 6, bytes.data(), 2 * byteCount);

    if (layout.total < 0 || dataBits < layout.total) {
        *logLine = Line(kLengthLine, layout.total);
        return false;
    }
    // With T0 = 5 there are 32 data bits, so a 26-bit frame starts at bit 6. The default card
    // field then covers bits 15 to 30 and the system field bits 7 to 14.
    const int64_t start = dataBits - layout.total;
    if (!FieldFits(layout.cardPos, layout.cardBits, dataBits)) {
        *logLine = Line(kCardBoundsLine, static_cast<int64_t>(layout.cardPos) + layout.cardBits);
        return false;
    }
    if (!FieldFits(layout.systemPos, layout.systemBits, dataBits)) {
        *logLine =
            Line(kSystemBoundsLine, static_cast<int64_t>(layout.systemPos) + layout.systemBits);
        return false;
    }
    extractBits(static_cast<int>(start) + layout.cardPos, layout.cardBits, bytes.data(), byteCount,
                cardHex);
    extractBits(static_cast<int>(start) + layout.systemPos, layout.systemBits, bytes.data(),
                byteCount, systemHex);
    return true;
}

}  // namespace pulsar
