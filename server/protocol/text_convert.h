#pragma once
// Conversions of the XML parser's UTF-16 text to the server's single-byte text.
#include <cstddef>
#include <string>
#include <xercesc/util/XercesDefs.hpp>

// Each character up to U+00FF becomes the byte of the same value; any other character
// (a surrogate pair counts as one) becomes '?'. At most limit characters are kept.
std::string ToSingleByte(const XMLCh* text, size_t limit = std::string::npos);
// The same for the first length code units of text.
std::string ToSingleByte(const XMLCh* text, size_t length, size_t limit);
// Appends the first length code units of text, converted the same way, to out.
void AppendSingleByte(std::string& out, const XMLCh* text, size_t length);

// The text as a wide string for the plug-ins (wchar_t is UTF-32 here).
std::wstring ToWide(const XMLCh* text);

// A signed decimal number: leading white space and a sign allowed, reading stops at the
// first non-digit, no digits gives 0; values beyond the int range are clamped.
int ReadDecimal(const std::string& text);
