/*
 * Builds the byte string for one reading and turns textual settings into its parts. Frame joins
 * the start bytes, the lines with their line ends, and the end bytes. Both parsers return false
 * and leave their output argument untouched when the text does not fit.
 */
#include "mrz_output.h"

#include <sstream>

namespace mrz_sim {

namespace {

const char* EndBytes(LineEnd end) {
    switch (end) {
        case LineEnd::CR:
            return "\r";
        case LineEnd::DLE:
            return "\x10";
        case LineEnd::DLE_CR:
            return "\x10\r";
        case LineEnd::CR_LF:
            return "\r\n";
    }
    return "\r";
}

}  // namespace

std::string Frame(const std::vector<std::string>& lines, const Output& output) {
    std::string bytes = output.start;
    for (size_t i = 0; i < lines.size(); ++i) {
        bytes += lines[i];
        if (i + 1 < lines.size() || output.endLastLine) bytes += EndBytes(output.lineEnd);
    }
    return bytes + output.end;
}

bool LineEndByName(const std::string& name, LineEnd& out) {
    if (name == "cr")
        out = LineEnd::CR;
    else if (name == "dle")
        out = LineEnd::DLE;
    else if (name == "dlecr")
        out = LineEnd::DLE_CR;
    else if (name == "crlf")
        out = LineEnd::CR_LF;
    else
        return false;
    return true;
}

bool ByteList(const std::string& text, std::string& out) {
    std::string bytes;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // The digit and length tests run before std::stoi, so it sees one to three digits and can
        // neither throw nor overflow. "256" passes them and fails the last test.
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
            item.size() > 3 || std::stoi(item) > 255)
            return false;
        bytes += static_cast<char>(std::stoi(item));
    }
    out = bytes;
    return true;
}

}  // namespace mrz_sim
