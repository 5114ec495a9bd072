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
};

// Every key by its lower-case full path. A key written with a section of its own is
// "listed"; its parents exist implicitly. The map's order puts a parent before its children
// and sorts siblings by their lower-case names.
using Hive = std::map<std::string, KeyNode>;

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
