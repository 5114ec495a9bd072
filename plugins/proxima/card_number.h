#pragma once
// Proxima card numbers: the decimal "Tarjeta" of a request, the reader's 10 hexadecimal
// digits, and the reader's two commands and their answers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace proxima {

// Card numbers the reader holds: 0 up to 2^40 - 1 (10 hexadecimal digits).
constexpr int64_t kCardLimit = int64_t{1} << 40;

// "BR": read the card.
constexpr char kReadCommand[] = "BR";
// Length of the answer to "BR": a first byte, 10 hexadecimal digits, two closing bytes.
constexpr size_t kReadAnswerLength = 13;
// Length of the answer to a write command, and the answer of a written card.
constexpr size_t kWriteAnswerLength = 3;
constexpr char kWritten[] = "Y\r\n";

// The request text as a signed 64-bit decimal number: leading blanks and a sign allowed,
// reading stops at the first other character; no digits give 0, a value beyond the range
// its nearest end.
int64_t ParseCardText(const char* text);

// Whether the reader can hold the number (0 to 2^40 - 1).
bool Writable(int64_t number);

// The 14-byte write command: "BD", the number as 10 upper-case hexadecimal digits with
// leading zeros, "BS". The number must be writable.
std::string WriteCommand(int64_t number);

// The card of a 13-byte answer to "BR": its bytes 1 to 10 must all be hexadecimal digits
// (either case); false when they are not.
bool CardFromAnswer(const char* answer, uint64_t& number);

}  // namespace proxima
