/*
 * Turns the text of a registry file into a map of keys and back. Parse goes through the text once,
 * line by line, carrying the key that value lines belong to and the comment lines still waiting
 * for a key or value; the helpers above it take apart one path, quoted text or data field.
 * Deletion lines take effect as they are met, so the map ends up holding the net result of the
 * file. Format writes the map in its sorted order, so sections can come out in a different order
 * than they were read, each with its own comments.
 */
#include "platform/registry_format.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace reg {
namespace format {

namespace {

const char kHeader5[] = "Windows Registry Editor Version 5.00";
const char kHeader4[] = "REGEDIT4";
const char* const kHives[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT",
                              "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

// Blanks around a line's content; a carriage return counts as one, so a line ending in
// several of them (an edited file) reads the same as one ending in none.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.size() >= n && Lower(s.substr(0, n)) == Lower(prefix);
}

// The result has at least one part, even for an empty path, so Parse may look at parts[0]
// unchecked. Doubled, leading or trailing backslashes give empty parts, which Parse refuses.
std::vector<std::string> Split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('\\', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

// A quoted text starting at s[pos] == '"'. Inside it "\\" stands for a backslash and "\""
// for a quote; any other backslash stands for itself. pos ends after the closing quote.
bool ParseQuoted(const std::string& s, size_t& pos, std::string* out) {
    out->clear();
    for (size_t i = pos + 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        // Only a backslash before another backslash or a quote is dropped: C:\temp and C:\\temp
        // both read as C:\temp. A text ending in a single backslash takes the closing quote as an
        // escaped one, so the loop runs out and the result is false.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
        out->push_back(c);
    }
    return false;
}

// The inverse of ParseQuoted: every backslash is doubled, so one at the end of the text cannot
// swallow the closing quote when read back.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool IsHexDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Data of a value line (after '='). del is set for "-" (delete the value).
bool ParseData(const std::string& data, Value* v, bool* del, std::string* reason) {
    *del = false;
    if (data == "-") {
        *del = true;
        return true;
    }
    if (!data.empty() && data[0] == '"') {
        size_t pos = 0;
        if (!ParseQuoted(data, pos, &v->text)) {
            *reason = "text without its closing quote";
            return false;
        }
        if (!Trim(data.substr(pos)).empty()) {
            *reason = "characters after the closing quote";
            return false;
        }
        v->type = Type::Sz;
        return true;
    }
    if (StartsWithNoCase(data, "dword:")) {
        std::string digits = Trim(data.substr(6));
        // At most 8 digits keeps the number within 32 bits, and allowing only digits keeps out the
        // sign and 0x prefix that strtoul would accept. "dword:1f" gives 31.
        if (!IsHexDigits(digits) || digits.size() > 8) {
            *reason = "dword value is not 1 to 8 hexadecimal digits";
            return false;
        }
        v->type = Type::Dword;
        v->dword = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
        return true;
    }
    if (StartsWithNoCase(data, "hex")) {
        size_t colon = data.find(':');
        // Without a colon the kind becomes empty and is refused below, so colon + 1 is never
        // computed from npos.
        std::string kind = Lower(data.substr(0, colon == std::string::npos ? 0 : colon));
        bool kindOk = kind == "hex";
        // "hex(2)" has 6 characters, and the substring of length 6 - 5 from position 4 is "2". The
        // size test keeps out "hex()", which has no digits.
        if (!kindOk && kind.size() > 5 && kind.compare(0, 4, "hex(") == 0 && kind.back() == ')')
            kindOk = IsHexDigits(kind.substr(4, kind.size() - 5));
        if (!kindOk) {
            *reason = "unknown value type";
            return false;
        }
        // Blanks are dropped and commas kept, so "HEX(2): 41, 00" is stored as "hex(2):41,00". The
        // kind stays in the text because Format writes it back unchanged.
        std::string bytes;
        for (char c : data.substr(colon + 1)) {
            if (c == ' ' || c == '\t') continue;
            if (c != ',' && !isxdigit(static_cast<unsigned char>(c))) {
                *reason = "hex value holds a character that is no hexadecimal digit";
                return false;
            }
            bytes.push_back(c);
        }
        v->type = Type::Other;
        v->text = kind + ":" + bytes;
        return true;
    }
    *reason = "unknown value type";
    return false;
}

// The pointer leads into key.values and holds only until that vector grows or shrinks.
Value* FindValue(KeyNode& key, const std::string& name) {
    std::string lower = Lower(name);
    for (Value& v : key.values)
        if (Lower(v.name) == lower) return &v;
    return nullptr;
}

void EraseKey(Hive& hive, const std::string& lowerPath) {
    hive.erase(lowerPath);
    // The backslash at the end keeps siblings apart: deleting "a\b" must not touch "a\bc". The key
    // itself is erased separately, since a sibling such as "a\b c" sorts between it and its
    // children.
    std::string prefix = lowerPath + "\\";
    auto it = hive.lower_bound(prefix);
    while (it != hive.end() && it->first.compare(0, prefix.size(), prefix) == 0)
        it = hive.erase(it);
}

// A parent that exists only because of its children is gone once a deletion line has
// removed all of them, as it is when the file is read again.
void DropEmptiedParents(Hive& hive) {
    // Going from the last key to the first meets children before their parents, so a whole chain
    // of emptied parents goes in one pass.
    for (auto it = hive.rbegin(); it != hive.rend();) {
        const KeyNode& key = it->second;
        auto below = hive.lower_bound(it->first + "\\");
        bool hasChild = below != hive.end() &&
                        below->first.compare(0, it->first.size() + 1, it->first + "\\") == 0;
        if (key.listed || !key.values.empty() || hasChild) {
            ++it;
        } else {
            // std::next(it).base() is the forward iterator to the same element. Erase returns the
            // element after it, and the reverse iterator made from that refers to the one before
            // the erased key, where the walk goes on.
            it = std::make_reverse_iterator(hive.erase(std::next(it).base()));
        }
    }
}

}  // namespace

std::string Lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

KeyNode& AddKey(Hive& hive, const std::vector<std::string>& components, bool listed) {
    std::string path;
    KeyNode* node = nullptr;
    // Each round extends the path by one part and creates the node if needed, so
    // HKEY_LOCAL_MACHINE, SOFTWARE, X touches three nodes and only the last can become listed. The
    // list must not be empty, or node stays null. Existing nodes keep their spelling and their
    // listed mark.
    for (const std::string& part : components) {
        if (!path.empty()) path += '\\';
        path += part;
        KeyNode& n = hive[Lower(path)];
        if (n.path.empty()) n.path = path;
        node = &n;
    }
    if (listed) node->listed = true;
    return *node;
}

bool Parse(const std::string& text, Hive* hive, ParseError* error) {
    // After a failure the map holds whatever was read before the faulty line, so it is only usable
    // when the result is true. A text with nothing but blank lines succeeds with an empty map.
    hive->clear();
    size_t pos = 0;
    // Skips a UTF-8 byte order mark, which would otherwise make the header comparison fail.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
    bool header = false;
    KeyNode* current = nullptr;
    bool inDeletedKey = false;
    std::vector<std::string> pendingComments;
    int lineNo = 0;
    auto fail = [&](const char* reason) {
        error->line = lineNo;
        error->reason = reason;
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineNo;
        // A hex value can span several lines; a fault in its data is reported at the line where it
        // began.
        int firstLine = lineNo;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = Trim(raw);
        if (line.empty()) continue;
        // This test comes before the one for comments, so a comment line above the header is
        // refused.
        if (!header) {
            if (line != kHeader5 && line != kHeader4)
                return fail("the file does not begin with the header line");
            header = true;
            continue;
        }
        if (line[0] == ';') {
            pendingComments.push_back(line);
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return fail("key line without its closing bracket");
            std::string path = line.substr(1, line.size() - 2);
            bool remove = !path.empty() && path[0] == '-';
            if (remove) path.erase(0, 1);
            std::vector<std::string> parts = Split(path);
            bool knownHive = false;
            for (const char* h : kHives) knownHive = knownHive || Lower(parts[0]) == Lower(h);
            if (!knownHive) return fail("key outside the known root keys");
            for (const std::string& p : parts)
                if (p.empty()) return fail("key path with an empty name");
            if (remove) {
                std::string joined;
                for (const std::string& p : parts) joined += (joined.empty() ? "" : "\\") + p;
                EraseKey(*hive, Lower(joined));
                // current may point into the erased keys, so it must not survive. inDeletedKey
                // then only selects the message if a value line follows.
                current = nullptr;
                inDeletedKey = true;
                pendingComments.clear();
            } else {
                // A key listed twice ends up as one node: its comments are appended and later
                // values join the earlier ones.
                current = &AddKey(*hive, parts, true);
                inDeletedKey = false;
                current->comments.insert(current->comments.end(), pendingComments.begin(),
                                         pendingComments.end());
                pendingComments.clear();
            }
            continue;
        }
        if (line[0] != '"' && line[0] != '@') return fail("line is neither a key nor a value");
        if (!current) {
            return fail(inDeletedKey ? "value in a deleted key" : "value before the first key");
        }
        Value v;
        // For '@' the name stays empty and only that character is skipped; a name written as ""
        // means the same default value.
        size_t p = 1;
        if (line[0] == '"') {
            p = 0;
            if (!ParseQuoted(line, p, &v.name)) return fail("value name without its closing quote");
        }
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        if (p >= line.size() || line[p] != '=') return fail("value name not followed by '='");
        std::string data = Trim(line.substr(p + 1));
        // Hexadecimal data may go on over several lines, each but the last ending in '\'.
        while (StartsWithNoCase(data, "hex") && !data.empty() && data.back() == '\\' &&
               pos < text.size()) {
            // "hex:41,\" followed by "  00" becomes "hex:41,00". A backslash on the last line of
            // the file is left in place, and ParseData then refuses it.
            data.pop_back();
            nl = text.find('\n', pos);
            std::string next =
                text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            ++lineNo;
            if (!next.empty() && next.back() == '\r') next.pop_back();
            data += Trim(next);
        }
        bool del = false;
        std::string reason;
        if (!ParseData(data, &v, &del, &reason)) {
            lineNo = firstLine;
            error->line = lineNo;
            error->reason = reason;
            return false;
        }
        std::vector<std::string>& comments = current->valueComments[Lower(v.name)];
        if (del) comments.clear();
        comments.insert(comments.end(), pendingComments.begin(), pendingComments.end());
        pendingComments.clear();
        // The lookup above creates an entry even when there is nothing to keep. Once erased here,
        // the comments reference is dead and must not be used below.
        if (comments.empty()) current->valueComments.erase(Lower(v.name));
        Value* existing = FindValue(*current, v.name);
        if (del) {
            if (existing)
                current->values.erase(current->values.begin() +
                                      (existing - current->values.data()));
        } else if (existing) {
            // A repeated name replaces the data in place: "b" and later "B" leave one value, still
            // called "b", at its first position.
            std::string keepName = existing->name;
            *existing = v;
            existing->name = keepName;
        } else {
            current->values.push_back(v);
        }
    }
    // This has to run before the trailer is added, because that entry is unlisted and without
    // values and would be dropped as an empty parent.
    DropEmptiedParents(*hive);
    if (!pendingComments.empty()) (*hive)[kTrailer].comments = pendingComments;
    return true;
}

std::string Format(const Hive& hive) {
    // The version 5.00 header is written even when the file read began with REGEDIT4.
    std::string out = kHeader5;
    out += "\n\n";
    for (const auto& entry : hive) {
        const KeyNode& key = entry.second;
        // Comments go out before the test that skips unlisted keys, because the trailer entry has
        // nothing but comments. A parent that was never listed still gets a section once it holds
        // values.
        for (const std::string& c : key.comments) out += c + "\n";
        if (!key.listed && key.values.empty()) continue;
        out += "[" + key.path + "]\n";
        for (const Value& v : key.values) {
            auto comments = key.valueComments.find(Lower(v.name));
            if (comments != key.valueComments.end())
                for (const std::string& c : comments->second) out += c + "\n";
            out += v.name.empty() ? "@" : Quote(v.name);
            out += '=';
            if (v.type == Type::Sz) {
                out += Quote(v.text);
            } else if (v.type == Type::Dword) {
                char buf[16];
                // Padded to eight digits, so 31 becomes dword:0000001f; with the closing NUL that
                // takes 15 of the 16 bytes.
                snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v.dword));
                out += buf;
            } else {
                out += v.text;
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

}  // namespace format
}  // namespace reg
