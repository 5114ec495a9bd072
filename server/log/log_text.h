#pragma once
// How a text is written into one trace-log line. Every text that reaches the log (messages
// from clients and replies, peer and host names, plug-in texts) may hold bytes that would end
// the line or drive the terminal that shows it: those are shown as escapes, so that one line
// of the file is always one line that the server wrote.
//
// Shown as escapes: the bytes below 0x20 except TAB, and 0x7F; CR as "\r", LF as "\n", any
// other as "\x" and two upper-case hexadecimal digits. Every other byte is kept as it is
// (bytes from 0x80 up are ISO-8859-1 text). A backslash is not escaped.
#include <cstddef>
#include <string>

namespace logtext {

// True for a byte that is shown as an escape.
inline bool IsEscaped(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Position of the first byte of the text that is shown as an escape; length when none is.
// Looks at eight bytes at a time: the common text holds no such byte at all.
size_t FirstEscaped(const char* text, size_t length);

// Appends the text to out with each such byte shown as its escape.
void AppendEscaped(std::string& out, const char* text, size_t length);

// The text with each such byte shown as its escape.
std::string Escaped(const char* text, size_t length);

// The length of the text as written: each byte shown as an escape counts its characters.
size_t EscapedLength(const char* text, size_t length);

// How many bytes from the start of the text fit in room characters as written (an escape is
// never split).
size_t FittingLength(const char* text, size_t length, size_t room);

// How many CR and LF bytes the text ends with.
size_t TrailingLineBreaks(const char* text, size_t length);

}  // namespace logtext
