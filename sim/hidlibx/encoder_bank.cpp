/*
 * Plays the card encoders: a call copies its input texts, waits out a delay set for the command,
 * takes a prepared answer or lets Perform work on the encoder's state, then fills the caller's
 * buffers and logs the call. Control lines change the same encoders, answers and delays under the
 * same mutex, so a test can rearrange them between calls. A caller selects a port with "P" and
 * initialises it with "I" before the format and card commands succeed.
 */
#include "encoder_bank.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace hidlibx {

namespace {

const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();

std::string Bounded(const char* text, size_t size) {
    // strnlen stops at the buffer's size, so a text with no terminator is not read past its end; a
    // null buffer counts as empty.
    return text ? std::string(text, strnlen(text, size)) : std::string();
}

// Writes text into a buffer of `size` bytes the way a careless library does: a text of
// `size` bytes or more fills the buffer with no terminator.
void Put(char* buffer, size_t size, const std::string& text) {
    if (!buffer) return;
    size_t n = text.size() < size ? text.size() : size;
    memcpy(buffer, text.data(), n);
    // Bytes after the terminator keep what the caller had there. In the 16-byte status buffer a
    // text of 15 bytes is still terminated, one of 16 is not.
    if (n < size) buffer[n] = '\0';
}

std::string Message(const std::string& status) {
    if (status == "0") return "Done";
    if (status == "1") return "No card presented";
    if (status == "2") return "Port not available";
    if (status == "3") return "Bad format or command";
    return "Encoder not initialised";
}

bool ParseNumber(const std::string& text, long& out) {
    // Nine digits at most keep the value within 999999999, so stol cannot overflow and the
    // callers' casts to int lose nothing. A sign or a blank is refused; "007" gives 7.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::stol(text);
    return true;
}

// A value in the call log: '%', ',', ';' and bytes outside printable ASCII as %XX.
std::string LogText(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The unsigned type makes bytes from 0x80 up compare above '~'. The blank is escaped as
        // well: "A;1 %" becomes "A%3B1%20%25".
        if (c <= ' ' || c > '~' || c == '%' || c == ',' || c == ';') {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Splits a control line: the first `words` words, then the rest of the line (after one
// blank). The word "" stands for an empty text.
std::vector<std::string> Split(const std::string& line, size_t words, std::string& rest) {
    std::vector<std::string> out;
    size_t at = 0;
    while (out.size() < words) {
        while (at < line.size() && line[at] == ' ') ++at;
        // A line with too few words gives a short list, so callers check its size before indexing.
        if (at >= line.size()) break;
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        std::string word = line.substr(at, end - at);
        out.push_back(word == "\"\"" ? std::string() : word);
        at = end;
    }
    // Just one blank goes, so further ones belong to the text: "card 1  X" split at two words
    // leaves " X".
    if (at < line.size() && line[at] == ' ') ++at;
    rest = at < line.size() ? line.substr(at) : std::string();
    return out;
}

}  // namespace

EncoderBank::EncoderBank() {
    Reset();
}

// Leaves one plugged, uninitialised encoder on port 1. The ports that threads have selected live
// outside the bank and stay as they are, so a thread on port 1 needs only a new "I".
void EncoderBank::Reset() {
    encoders.clear();
    encoders[1] = Encoder();
    injected.clear();
    delays.clear();
    calls.clear();
}

EncoderBank::Result EncoderBank::Perform(int& selectedPort, const std::string& command,
                                         const std::string& field, const std::string& format) {
    Result r;
    r.status = "0";
    if (command == "P") {
        long port = 0;
        auto e = ParseNumber(field, port) ? encoders.find(static_cast<int>(port)) : encoders.end();
        if (e == encoders.end() || !e->second.plugged) {
            // A failed selection also drops the earlier one, so the thread's later commands no
            // longer reach the encoder it had before.
            selectedPort = 0;
            r.status = "2";
        } else {
            selectedPort = static_cast<int>(port);
        }
        return r;
    }
    // Looked up again on each command, because a control line may have unplugged or removed the
    // encoder since it was selected.
    auto e = encoders.find(selectedPort);
    if (e == encoders.end() || !e->second.plugged) {
        r.status = "2";
        return r;
    }
    Encoder& enc = e->second;
    // Tested before initialisation, so an unknown command answers "3" even on an encoder that
    // would otherwise answer "4".
    if (command != "I" && command != "G" && command != "S" && command != "F" && command != "R" &&
        command != "W") {
        r.status = "3";
        return r;
    }
    if (command == "I") {
        enc.initialised = true;
        return r;
    }
    if (!enc.initialised) {
        r.status = "4";
    } else if (command == "G") {
        r.setFormat = true;
        r.format = enc.held;
    } else if (command == "S") {
        if (format.empty())
            r.status = "3";
        else
            enc.setUp = format;
    } else if (command == "F") {
        // "S" changes only setUp. With both formats at "A", "F" with "B" answers "3"; after "S"
        // with "B" the same call moves held to "B".
        if (format.empty() || format != enc.setUp)
            r.status = "3";
        else
            enc.held = format;
    } else if (!enc.card) {
        r.status = "1";
    } else if (command == "R") {
        r.setField = true;
        r.field = enc.cardData;
    } else {
        enc.cardData = field;
    }
    return r;
}

void EncoderBank::Call(int& selectedPort, char* command, char* fieldData, char* format,
                       char* statusCode, char* statusMessage) {
    // Copied before any result is written, because "R" and "G" answer in the same buffers and the
    // log must show what was passed in.
    const std::string cmd = Bounded(command, kCommandSize);
    const std::string field = Bounded(fieldData, kFieldDataSize);
    const std::string fmt = Bounded(format, kFormatSize);
    int delay = 0;
    {
        std::lock_guard<std::mutex> g(mtx);
        auto d = delays.find(cmd);
        if (d != delays.end()) delay = d->second;
    }
    // Slept without the mutex, so other threads and control lines go on meanwhile. The outcome is
    // decided after the wait and sees what they changed.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    std::lock_guard<std::mutex> g(mtx);
    // An injected answer stands for the whole call: the encoder does nothing.
    Result r;
    bool untouched = false;
    auto inj = injected.find(cmd);
    // A count of 0 means normal work. After "answer R 2 1" two "R" calls answer "1" and the third
    // reaches Perform. A prepared answer to "P" leaves the selected port unchanged.
    if (inj != injected.end() && inj->second.count > 0) {
        --inj->second.count;
        untouched = inj->second.untouched;
        r.status = inj->second.status;
        r.message = inj->second.message;
    } else {
        r = Perform(selectedPort, cmd, field, fmt);
        r.message = Message(r.status);
    }
    // Both flags are false for a prepared answer and for a failed command, so the field and format
    // buffers then keep the caller's text.
    if (r.setField) Put(fieldData, kFieldDataSize, r.field);
    if (r.setFormat) Put(format, kFormatSize, r.format);
    if (!untouched) {
        Put(statusCode, kStatusCodeSize, r.status);
        Put(statusMessage, kStatusMessageSize, r.message);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - kStart)
                  .count();
    // Records the inputs with the whole status, even where the caller's buffer cut it short; "~"
    // marks a call that left the status buffers alone.
    calls.push_back({cmd, field, fmt, untouched ? "~" : r.status, static_cast<int64_t>(ms)});
}

std::string EncoderBank::CallLog() const {
    std::string out;
    for (const CallRecord& c : calls) {
        if (!out.empty()) out += ";";
        // Escaping each text keeps ',' and ';' free as separators, so a reader can split first and
        // decode after: "P,1,,0,1520;I,,,0,1533".
        out += LogText(c.command) + "," + LogText(c.fieldData) + "," + LogText(c.format) + "," +
               LogText(c.status) + "," + std::to_string(c.ms);
    }
    return out;
}

std::string EncoderBank::Help() {
    return "commands: reset | plug <port> [format] | unplug <port> | format <port> <format> | "
           "card <port> [data] | nocard <port> | show <port> | "
           "answer <command> <n> <status> [message] (the next n calls do nothing but answer; "
           "status \"\" = empty, ~ = buffers left "
           "as they are) | delay <command> <ms> | log | clearlog";
}

std::string EncoderBank::Command(const std::string& line) {
    std::string rest;
    std::vector<std::string> w = Split(line, 2, rest);
    if (w.empty()) return "ERR empty command";
    const std::string& verb = w[0];
    // Held until the return, as Reset, CallLog and the encoder references below require.
    std::lock_guard<std::mutex> g(mtx);
    if (verb == "help") return "OK " + Help();
    if (verb == "reset") {
        Reset();
        return "OK";
    }
    if (verb == "log") return "OK " + CallLog();
    if (verb == "clearlog") {
        calls.clear();
        return "OK";
    }
    if (verb == "answer") {
        // answer <command> <n> <status> [message]
        std::vector<std::string> a = Split(line, 4, rest);
        long n = 0;
        // The status may be the empty text, the command may not. A new line for the same command
        // replaces the earlier answer, and n = 0 ends it.
        if (a.size() < 4 || a[1].empty() || !ParseNumber(a[2], n))
            return "ERR usage: answer <command> <n> <status> [message]";
        Injected& inj = injected[a[1]];
        inj.count = static_cast<int>(n);
        inj.untouched = a[3] == "~";
        inj.status = inj.untouched ? std::string() : a[3];
        inj.message = rest;
        return "OK";
    }
    if (verb == "delay") {
        std::vector<std::string> a = Split(line, 3, rest);
        long ms = 0;
        if (a.size() < 3 || a[1].empty() || !ParseNumber(a[2], ms) || !rest.empty())
            return "ERR usage: delay <command> <ms>";
        delays[a[1]] = static_cast<int>(ms);
        return "OK";
    }
    long port = 0;
    if (w.size() < 2 || !ParseNumber(w[1], port)) return "ERR usage: " + verb + " <port> ...";
    const int p = static_cast<int>(port);
    if (verb == "plug") {
        // plug <port> [format]: an encoder on the port (holding that format)
        if (rest.find(' ') != std::string::npos) return "ERR usage: plug <port> [format]";
        // Creates the encoder with its defaults when the port is new. One plugged in again keeps
        // its card and, unless a format is given, its formats.
        Encoder& enc = encoders[p];
        enc.plugged = true;
        if (!rest.empty()) enc.held = enc.setUp = rest;
        return "OK";
    }
    auto e = encoders.find(p);
    // Unplugged encoders stay in the map, so this meets only ports with no encoder since the last
    // reset.
    if (e == encoders.end()) return "ERR no encoder on port " + w[1];
    Encoder& enc = e->second;
    if (verb == "unplug") {
        enc.plugged = false;
        // Format and card survive unplugging, but the encoder needs a new "I" once it is back.
        enc.initialised = false;
    } else if (verb == "format") {
        if (rest.empty() || rest.find(' ') != std::string::npos)
            return "ERR usage: format <port> <format>";
        // Both are set, so held and prepared format agree and "F" with this format succeeds at
        // once.
        enc.held = enc.setUp = rest;
    } else if (verb == "card") {
        enc.card = true;
        // Without data the card is present but empty: "R" then succeeds with an empty text instead
        // of answering "1".
        enc.cardData = rest;
    } else if (verb == "nocard") {
        enc.card = false;
        enc.cardData.clear();
    } else if (verb == "show") {
        std::ostringstream s;
        s << "OK plugged=" << enc.plugged << " initialised=" << enc.initialised
          << " format=" << LogText(enc.held) << " setup=" << LogText(enc.setUp)
          << " card=" << (enc.card ? LogText(enc.cardData) : "none");
        return s.str();
    } else {
        return "ERR unknown command '" + verb + "' (" + Help() + ")";
    }
    return "OK";
}

}  // namespace hidlibx
