#pragma once
// What the scripted test device does, read from its settings (see README.md).
#include <string>
#include <vector>

#include "velt/contract.h"

namespace scripted {

struct EventDef {
    std::string name;
    bool hasValue = false;
    std::string value;
    bool hasBody = false;
    std::string body;
};

enum class ParamKind { Text, Hex, LongText, Bytes };

struct ParamDef {
    ParamKind kind = ParamKind::Text;
    std::string name;
    std::string value;  // text, hexadecimal digits, or a size
};

struct ActionScript {
    bool known = false;  // at least one of the action's settings exists
    int code = 0;
    int delayMs = 0;
    bool cancelable = true;
    int hangMs = 0;
    bool echo = false;
    std::string fault;  // where the faulty variant throws: "invoke", "process" or "status"
    std::vector<ParamDef> params;
    std::vector<EventDef> events;
};

// Splits a list at unescaped separators; "\x" stands for x (so "\;" "\|" "\\").
std::vector<std::string> SplitEscaped(const std::string& text, char separator);
// "NAME|value|body": an empty or missing field means none.
EventDef ParseEvent(const std::string& text);
std::vector<EventDef> ParseEvents(const std::string& text);
// "name=value;name2=value2" with the given kind.
void ParseParams(const std::string& text, ParamKind kind, std::vector<ParamDef>& out);
// Replaces every "{n}" with the number.
std::string WithNumber(const std::string& text, unsigned long number);
// Replaces every "{t}" with the time in nanoseconds on the system's monotonic clock
// (steady_clock), so a reader on the same machine can tell how long an event took to arrive.
std::string WithClock(const std::string& text, long long nanoseconds);

// Settings of one device section, read through the host.
class Settings {
  public:
    Settings(VeltServer* host, const char* section) : host(host), section(section) {}
    bool Has(const std::string& key) const;
    int Int(const std::string& key, int fallback) const;
    std::string Text(const std::string& key, const std::string& fallback = "") const;
    ActionScript Action(const std::string& name) const;

  private:
    bool ReadText(const std::string& key, std::string& out) const;
    VeltServer* host;
    std::string section;
};

}  // namespace scripted
