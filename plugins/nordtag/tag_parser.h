#pragma once
// The Nordtag reader's lines, byte by byte. Two kinds:
//   STX line: 0x02, 12 characters (the first 10 the tag in hexadecimal), two line-end
//             bytes (each CR or LF), 0x03;
//   B line:   "B", 16 characters (the first 10 the tag in hexadecimal), "=", "0000", any
//             byte, "T", any byte, two line-end bytes (each CR or LF).
// A complete line gives the tag as a 16-digit decimal text: an STX line the number N of the
// first 10 characters, a B line N / 256. N is read up to the first character that is no
// hexadecimal digit; a line whose first character is none gives nothing. A byte that breaks
// a line sends the parser back to waiting for a line's first byte, without being taken as
// one.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nordtag {

// The event value of a line's first 10 characters; "" when the first is no hexadecimal
// digit.
std::string TagValue(const char* characters, bool stxLine);

class TagParser {
  public:
    // Takes one byte; true when it completed a line with a value (then Value() holds it).
    bool Feed(uint8_t byte);
    const char* Value() const { return tagText; }
    // Back to waiting for a line.
    void Reset() { state = 0; }
    int State() const { return state; }

  private:
    int state = 0;
    char tagText[32] = {};
    uint8_t index = 0;
    uint8_t remaining = 0;
    bool stxLine = false;
};

}  // namespace nordtag
