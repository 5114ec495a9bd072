#pragma once
// The registry file's text form: parsing it into a tree of keys and writing it back.
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace reg {
namespace format {

// Lower-case copy (ASCII letters only; other bytes are kept).
std::string Lower(const std::string& s);

struct KeyNode {
    std::string path;     // full path as first written, "HKEY_LOCAL_MACHINE\..."
    bool listed = false;  // has a section of its own in the file
    std::vector<Value> values;
    // Comment lines kept with the file: those before the key's section, and those before
    // each of its values (by lower-case value name).
    std::vector<std::string> comments;
    std::map<std::string, std::vector<std::string>> valueComments;
};

// Every key by its lower-case full path. A key written with a section of its own is
// "listed"; its parents exist implicitly. The map's order puts a parent before its children
// and sorts siblings by their lower-case names.
using Hive = std::map<std::string, KeyNode>;

// The entry that keeps the comment lines at the end of the file: it sorts after every key
// (all of which begin with "hkey_") and is never a key itself.
const char kTrailer[] = "\x7f";

struct ParseError {
    int line = 0;  // 1-based line number of the fault
    std::string reason;
};

// Parses a whole file; false (and the fault) when a line cannot be understood.
bool Parse(const std::string& text, Hive* hive, ParseError* error);
// The file text of a tree.
std::string Format(const Hive& hive);

// Adds the key (components of its full path) and its missing parents.
KeyNode& AddKey(Hive& hive, const std::vector<std::string>& components, bool listed);

}  // namespace format
}  // namespace reg
