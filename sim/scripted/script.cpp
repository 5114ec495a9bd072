// Reading the scripted device's settings.
#include "script.h"

namespace scripted {

// Yields one part more than there are unescaped separators, so even an empty text gives one empty
// part and callers may read the first without a check. With ';' as separator, "a\;b;c" gives "a;b"
// and "c". A backslash at the very end is kept as it is.
std::vector<std::string> SplitEscaped(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            parts.back() += text[++i];
        } else if (c == separator) {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

// Splits at the first unescaped separator only, keeping escapes in the rest.
static void SplitFirst(const std::string& text, char separator, std::string& head,
                       std::string& rest, bool& found) {
    head.clear();
    found = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            // The backslash stays because ParseEvent removes it later; dropping it here would turn
            // an escaped "\|" into a field separator.
            head += text[i];
            head += text[++i];
        } else if (text[i] == separator) {
            rest = text.substr(i + 1);
            found = true;
            return;
        } else {
            head += text[i];
        }
    }
    // No separator left: the whole text is the head, and found stays false, which ends the loop in
    // ParseEvents.
    rest.clear();
}

// "DOOR||open" gives the name DOOR, no value and the body "open". Fields after the third are
// ignored.
EventDef ParseEvent(const std::string& text) {
    std::vector<std::string> f = SplitEscaped(text, '|');
    EventDef e;
    e.name = f[0];
    if (f.size() > 1 && !f[1].empty()) {
        e.hasValue = true;
        e.value = f[1];
    }
    if (f.size() > 2 && !f[2].empty()) {
        e.hasBody = true;
        e.body = f[2];
    }
    return e;
}

// Empty items are skipped: "A;;B|1" gives A without a value and B with the value "1".
std::vector<EventDef> ParseEvents(const std::string& text) {
    std::vector<EventDef> out;
    if (text.empty()) return out;
    // Split the list keeping the escapes of each item, then read each item.
    std::string rest = text, item;
    bool more = true;
    while (more) {
        std::string next;
        SplitFirst(rest, ';', item, next, more);
        if (!item.empty()) out.push_back(ParseEvent(item));
        rest = next;
    }
    return out;
}

// Appends to out, which lets Action gather several kinds in one list.
void ParseParams(const std::string& text, ParamKind kind, std::vector<ParamDef>& out) {
    if (text.empty()) return;
    for (const std::string& item : SplitEscaped(text, ';')) {
        if (item.empty()) continue;
        // The first '=' divides the item: "k=a=b" gives the name "k" and the value "a=b". Without
        // one, substr takes the whole item as the name and the value stays empty.
        size_t eq = item.find('=');
        ParamDef p;
        p.kind = kind;
        p.name = item.substr(0, eq);
        if (eq != std::string::npos) p.value = item.substr(eq + 1);
        out.push_back(p);
    }
}

// Copies the pieces between the marks into a new string: "E{n}-{n}" with 7 gives "E7-7".
std::string WithNumber(const std::string& text, unsigned long number) {
    std::string out;
    const std::string mark = "{n}";
    size_t from = 0;
    for (;;) {
        size_t at = text.find(mark, from);
        if (at == std::string::npos) break;
        out += text.substr(from, at - from);
        out += std::to_string(number);
        from = at + mark.size();
    }
    return out + text.substr(from);
}

std::string WithClock(const std::string& text, long long nanoseconds) {
    const std::string mark = "{t}";
    size_t at = text.find(mark);
    if (at == std::string::npos) return text;
    std::string stamp = std::to_string(nanoseconds);
    std::string out = text;
    // The position found in text also holds in out, its copy. The search goes on behind the
    // inserted digits.
    for (; at != std::string::npos; at = out.find(mark, at + stamp.size()))
        out.replace(at, mark.size(), stamp);
    return out;
}

// False without a host or when the host does not deliver the key; out is then left unchanged.
bool Settings::ReadText(const std::string& key, std::string& out) const {
    if (!host) return false;
    std::vector<char> buffer(1 << 16);
    int size = static_cast<int>(buffer.size());
    if (!host->getString(section.c_str(), key.c_str(), buffer.data(), &size)) return false;
    // Ensures that the assignment below finds a NUL inside the buffer, even if the text fills it.
    buffer.back() = '\0';
    out = buffer.data();
    return true;
}

// Tries the key as a number first and then as text, so either form counts as present.
bool Settings::Has(const std::string& key) const {
    int i;
    std::string s;
    return (host && host->getInt(section.c_str(), key.c_str(), &i)) || ReadText(key, s);
}

int Settings::Int(const std::string& key, int fallback) const {
    int value;
    if (host && host->getInt(section.c_str(), key.c_str(), &value)) return value;
    return fallback;
}

std::string Settings::Text(const std::string& key, const std::string& fallback) const {
    std::string s;
    return ReadText(key, s) ? s : fallback;
}

// For "open" the keys start with "action.open.". The parameters end up grouped by kind (text, hex,
// long text, bytes), not in the order of the settings.
ActionScript Settings::Action(const std::string& name) const {
    const std::string k = "action." + name + ".";
    ActionScript a;
    for (const char* suffix : {"code", "delay", "cancelable", "hang", "echo", "params", "hex",
                               "text", "bytes", "event", "throw"}) {
        // Presence counts, not the value: an action whose only setting is code = 0 is known,
        // though its fields equal the defaults.
        if (Has(k + suffix)) a.known = true;
    }
    a.code = Int(k + "code", 0);
    a.delayMs = Int(k + "delay", 0);
    a.cancelable = Int(k + "cancelable", 1) != 0;
    a.hangMs = Int(k + "hang", 0);
    a.echo = Int(k + "echo", 0) != 0;
    a.fault = Text(k + "throw");
    ParseParams(Text(k + "params"), ParamKind::Text, a.params);
    ParseParams(Text(k + "hex"), ParamKind::Hex, a.params);
    ParseParams(Text(k + "text"), ParamKind::LongText, a.params);
    ParseParams(Text(k + "bytes"), ParamKind::Bytes, a.params);
    a.events = ParseEvents(Text(k + "event"));
    return a;
}

}  // namespace scripted
