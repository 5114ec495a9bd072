/*
 * Converts card numbers between request text, the reader's hexadecimal commands and its answers.
 */
#include "card_number.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace proxima {

int64_t ParseCardText(const char* text) {
    return text ? strtoll(text, nullptr, 10) : 0;
}

bool Writable(int64_t number) {
    return number >= 0 && number < kCardLimit;
}

std::string WriteCommand(int64_t number) {
    char command[32];
    // Ten digits is a minimum width, so a number outside the writable range would lengthen the
    // command. 255 gives BD00000000FFBS.
    snprintf(command, sizeof command, "BD%010" PRIX64 "BS", static_cast<uint64_t>(number));
    return command;
}

bool CardFromAnswer(const char* answer, uint64_t& number) {
    number = 0;
    for (size_t i = 1; i <= 10; ++i) {
        const unsigned char c = static_cast<unsigned char>(answer[i]);
        if (!isxdigit(c)) return false;
        // Each digit shifts the value by four bits: 1 then F gives 1, then 16 + 15 = 31.
        number = number << 4 | static_cast<uint64_t>(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
    }
    return true;
}

}  // namespace proxima
