// The registry file parser: any text either fails with a line number inside the text or
// parses into a tree whose written form reads back into the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry_format.h"

namespace {

void Check(bool ok, const char* what, const std::string& text) {
    if (ok) return;
    fprintf(stderr, "registry check failed: %s\n--- text ---\n%s\n---\n", what, text.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    reg::format::Hive hive;
    reg::format::ParseError error;
    if (!reg::format::Parse(text, &hive, &error)) {
        long lines = 1;
        for (char c : text) lines += c == '\n';
        Check(error.line >= 1 && error.line <= lines, "the fault's line is in the text", text);
        return 0;
    }
    std::string written = reg::format::Format(hive);
    reg::format::Hive again;
    reg::format::ParseError error2;
    Check(reg::format::Parse(written, &again, &error2), "the written form parses", written);
    Check(reg::format::Format(again) == written, "the written form reads back the same", written);
    Check(again.size() == hive.size(), "the same keys", written);
    return 0;
}
