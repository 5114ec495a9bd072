#pragma once
// A virtual smart card: its ATR and its answers to command APDUs. Cards are configured
// when built and then only answer, on the thread of the slot that holds them.
#include <cstdint>
#include <string>
#include <vector>

namespace pcsc_sim {

using Bytes = std::vector<uint8_t>;

// "3B 0A 00" -> {0x3B, 0x0A, 0x00}; characters other than hex digits are skipped, an odd
// last digit is ignored.
Bytes FromHex(const std::string& hex);
// Upper-case hex, no separators.
std::string ToHex(const Bytes& bytes);
// bytes followed by the status word.
Bytes WithStatus(Bytes bytes, uint16_t sw);

class Card {
  public:
    virtual ~Card() = default;
    virtual Bytes Atr() const = 0;
    // The R-APDU (answer data and status word) for one C-APDU.
    virtual Bytes Answer(const Bytes& command) = 0;
    // Power off, power on or reset: the card starts over (selections, waiting responses).
    virtual void Restart() {}
};

// Status words the cards answer with.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNotFound = 0x6A82;
constexpr uint16_t kSwWrongParameters = 0x6B00;
constexpr uint16_t kSwNoCurrentFile = 0x6986;
constexpr uint16_t kSwNotAllowed = 0x6985;
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwClaNotSupported = 0x6E00;

}  // namespace pcsc_sim
