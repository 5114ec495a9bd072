#include "stand_in.h"

#include <dlfcn.h>

#include <cstdlib>

namespace encodix_test {

namespace {

std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the '%': "%2C" becomes a comma, while a cut-off "%2" at the
        // end stays as it is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(separator, at);
        // Empty pieces are kept, so "a,,b" gives three and an empty text gives one.
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

}  // namespace

std::vector<EncoderCall> ParseCalls(const std::string& answer) {
    std::vector<EncoderCall> calls;
    if (answer.compare(0, 3, "OK ") != 0) return calls;
    for (const std::string& entry : SplitAt(answer.substr(3), ';')) {
        // Splitting comes before unescaping, so an escaped ',' or ';' inside a text cannot break
        // up its entry.
        std::vector<std::string> f = SplitAt(entry, ',');
        if (f.size() != 5) continue;
        calls.push_back({Unescape(f[0]), Unescape(f[1]), Unescape(f[2]), Unescape(f[3]),
                         std::strtol(f[4].c_str(), nullptr, 10)});
    }
    return calls;
}

std::string Letters(const std::vector<EncoderCall>& calls) {
    std::string out;
    for (const EncoderCall& c : calls) out += c.command;
    return out;
}

StandIn::StandIn(const std::string& path) {
    // Loading a file the process already holds yields that same copy, so control lines act on the
    // library the code under test is calling.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        error = e ? e : "dlopen failed";
        return;
    }
    command = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(handle, "velt_sim_command"));
    if (!command) error = "no velt_sim_command in " + path;
}

StandIn::~StandIn() {
    if (handle) dlclose(handle);
}

std::string StandIn::Command(const std::string& line) const {
    if (!command) return "ERR not loaded";
    // Room for any answer but the call log's (see Calls); a command runs once.
    std::string answer(size_t(1) << 16, '\0');
    int n = command(line.c_str(), &answer[0], static_cast<int>(answer.size()));
    if (n >= static_cast<int>(answer.size())) return "ERR answer too long";
    answer.resize(static_cast<size_t>(n));
    return answer;
}

std::vector<EncoderCall> StandIn::Calls() const {
    if (!command) return {};
    // The log may outgrow a first guess; asking for it again changes nothing.
    std::string answer;
    int size = 1 << 16;
    for (;;) {
        answer.assign(static_cast<size_t>(size), '\0');
        int n = command("log", &answer[0], size);
        if (n < size) {
            answer.resize(static_cast<size_t>(n));
            return ParseCalls(answer);
        }
        // One byte more than the reported length, since only n < size counts as complete: 70000
        // leads to 70001.
        size = n + 1;
    }
}

}  // namespace encodix_test
