#pragma once
// Escaping of text written into the single-byte XML the server sends. A control character
// other than tab, line feed and carriage return has no form in an XML 1.0 document (not
// even as a character reference), so both forms write it as "?", like a character beyond
// ISO-8859-1. Every other byte stays as it is.
//
// The server escapes attribute values itself but writes a TEXT Param (a response value
// over 63 bytes) and an event body as it gets them: a plug-in escapes, as element content,
// any outside text (from a card, a document, a reader or a library) that can be longer than
// 63 bytes or that goes into an event body, unless it wraps it in CDATA.
#include <cstddef>
#include <string>

// Attribute value between apostrophes: "&", "<" and "'" become "&amp;", "&lt;" and
// "&apos;". The text ends at its first NUL or after len bytes, whichever comes first.
std::string EscapeAttribute(const char* text, size_t len);
// The same for a NUL-terminated text (nullptr = empty).
std::string EscapeAttribute(const char* text);

// Element content: "&", "<" and ">" become "&amp;", "&lt;" and "&gt;". The text ends at its
// first NUL or after len bytes, whichever comes first.
std::string EscapeContent(const char* text, size_t len);
// The same for a NUL-terminated text (nullptr = empty).
std::string EscapeContent(const char* text);
