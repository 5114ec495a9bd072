#pragma once
// The lines a Nordtag-style tag reader sends by itself for every tag, and the value the
// host must report for each:
//   STX line: 0x02, the tag as 10 hexadecimal digits and 2 more characters, two line-end
//             bytes, 0x03; reported as the tag in decimal, 16 digits;
//   B line:   "B", the tag as 10 hexadecimal digits and 6 more characters, "=0000", a byte,
//             "T", a byte, two line-end bytes; reported as the tag / 256, 16 digits.
#include <cstdint>
#include <string>

namespace ascii_reader {

// Tags are 40-bit numbers; higher bits are dropped.
std::string StxLine(uint64_t tag, const std::string& lineEnd = "\r\n");
std::string BLine(uint64_t tag, const std::string& lineEnd = "\r\n");
// A B line whose "0000" holds another character: the host drops it without an event.
std::string BrokenBLine(uint64_t tag);
std::string StxValue(uint64_t tag);
std::string BValue(uint64_t tag);
// n bytes that never start a line (no "B", no 0x02), the same for the same seed.
std::string Noise(size_t n, unsigned seed = 1);

}  // namespace ascii_reader
