#pragma once
// What the MRZ reader sends for a zone: its lines, each ended by the reader's line end
// (the last one too, unless told otherwise), wrapped in start and end bytes.
#include <string>
#include <vector>

namespace mrz_sim {

enum class LineEnd { CR, DLE, DLE_CR, CR_LF };

struct Output {
    std::string start = "\x1C\x02";  // "" for none
    std::string end = "\x03\x1D";
    LineEnd lineEnd = LineEnd::CR;
    bool endLastLine = true;  // false: nothing after the last line
};

// The bytes of one frame.
std::string Frame(const std::vector<std::string>& lines, const Output& output);

// A line end by name ("cr", "dle", "dlecr", "crlf"); false for another name.
bool LineEndByName(const std::string& name, LineEnd& out);

// "28,2"-style decimal byte lists into bytes; false on a bad item.
bool ByteList(const std::string& text, std::string& out);

}  // namespace mrz_sim
