#pragma once
// Checks that a text the server sends is one well-formed XML document when read as
// ISO-8859-1, and names its document element.
#include <string>

// True when the text parses without error; element receives the document element's name,
// problem the parser's first complaint.
bool WellFormedLatin1(const std::string& text, std::string& element, std::string& problem);
