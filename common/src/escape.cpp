/*
 * Replaces markup characters so that text can stand in an XML attribute or element content. The
 * four public functions pass through Escape, where Form picks the differing character. Null text
 * gives an empty string.
 */
#include "velt/escape.h"

#include <cstring>

namespace {

enum class Form { Attribute, Content };

std::string Escape(const char* text, size_t len, Form form) {
    std::string out;
    if (!text) return out;
    // Text ends at its first NUL even when the given length is larger.
    len = strnlen(text, len);
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '\'' && form == Form::Attribute) {
            out += "&apos;";
        } else if (c == '>' && form == Form::Content) {
            out += "&gt;";
        } else {
            // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken
            // for control characters.
            bool control =
                static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
            out += control ? '?' : c;
        }
    }
    return out;
}

}  // namespace

std::string EscapeAttribute(const char* text, size_t len) {
    return Escape(text, len, Form::Attribute);
}

std::string EscapeAttribute(const char* text) {
    return Escape(text, text ? strlen(text) : 0, Form::Attribute);
}

std::string EscapeContent(const char* text, size_t len) {
    return Escape(text, len, Form::Content);
}

std::string EscapeContent(const char* text) {
    return Escape(text, text ? strlen(text) : 0, Form::Content);
}
