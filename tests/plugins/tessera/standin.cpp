/*
 * Opens a reader library with dlopen and steers it through its text command export. Ask carries a
 * command and copes with long answers, Sim also demands that the answer begin with OK, and Calls
 * and Count read the call log through Sim. DumpValue and FileText only parse a dump the caller
 * already holds. After a failed load Ask answers ERR, which Sim reports as a test failure.
 */
#include "standin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

namespace tessera_test {

std::string BuildLib() {
    return TESSERA_BUILD_LIB;
}

StandIn::StandIn(const std::string& name) {
    const std::string path = BuildLib() + "/lib" + name + ".so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    if (handle)
        command =
            reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(handle, "velt_sim_command"));
    EXPECT_NE(command, nullptr);
}

StandIn::~StandIn() {
    if (handle) dlclose(handle);
}

void* StandIn::Symbol(const char* name) const {
    return handle ? dlsym(handle, name) : nullptr;
}

std::string StandIn::Ask(const std::string& line) {
    if (!command) return "ERR no stand-in";
    std::vector<char> answer(4096);
    int length = command(line.c_str(), answer.data(), static_cast<int>(answer.size()));
    // An answer of 4096 characters or more is fetched again with room for its terminator, which
    // sends the command a second time.
    if (length >= static_cast<int>(answer.size())) {
        answer.resize(static_cast<size_t>(length) + 1);
        command(line.c_str(), answer.data(), static_cast<int>(answer.size()));
    }
    return answer.data();
}

std::string StandIn::Sim(const std::string& line) {
    std::string answer = Ask(line);
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << ": " << answer;
    return answer;
}

std::vector<std::string> StandIn::Calls() {
    std::string text = Sim("calls");
    std::vector<std::string> calls;
    // A bare OK means an empty log; otherwise the 3 characters of "OK " are cut off.
    if (text.size() <= 3) return calls;
    text.erase(0, 3);
    size_t from = 0;
    for (;;) {
        size_t at = text.find("; ", from);
        calls.push_back(text.substr(from, at == std::string::npos ? at : at - from));
        if (at == std::string::npos) break;
        from = at + 2;
    }
    return calls;
}

int StandIn::Count(const std::string& prefix) {
    int n = 0;
    for (const std::string& c : Calls())
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

std::string StandIn::DumpValue(const std::string& dump, const std::string& part,
                               const std::string& name) {
    size_t begin = 0;
    if (!part.empty()) {
        begin = dump.find("; " + part);
        if (begin == std::string::npos) return "<no " + part + ">";
    }
    // Starting 2 characters on skips the separator that opens this very section.
    size_t end = dump.find("; ", begin + 2);
    const std::string section = dump.substr(begin, end == std::string::npos ? end : end - begin);
    // The space and the equals sign keep "key" from matching "key0=".
    size_t at = section.find(" " + name + "=");
    if (at == std::string::npos) return "<no " + name + ">";
    at += name.size() + 2;
    // For the last value no space is found, and the huge count makes substr run to the end.
    return section.substr(at, section.find(' ', at) - at);
}

std::string StandIn::FileText(const std::string& dump, int file) {
    // The space after the number keeps file 1 from matching file 10.
    const std::string hex = DumpValue(dump, "file " + std::to_string(file) + " ", "data");
    std::string text;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return text;
}

}  // namespace tessera_test
