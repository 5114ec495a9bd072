/*
 * Copies a parameter's value out under the list's lock, then truncates or parses that private copy
 * after the lock is released.
 */
#include "param_text.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// The value's bytes up to its first NUL, never past its length. False when absent.
bool ValueText(VECTOR_PARAMETERS& params, const char* name, std::string& text) {
    text.clear();
    if (!name) return false;
    std::lock_guard<VECTOR_PARAMETERS> g(params);
    const PARAMETER* p = params.Find(name);
    if (!p) return false;
    // An empty value still counts as present, so ParamInt gives 0 for it, not absent.
    if (p->data && p->length > 0)
        text.assign(p->data, strnlen(p->data, static_cast<size_t>(p->length)));
    return true;
}

}  // namespace

bool ParamText(VECTOR_PARAMETERS& params, const char* name, char* out, size_t cap) {
    std::string text;
    bool found = ValueText(params, name, text);
    if (out && cap > 0) {
        // With cap 4 and the text "12345", n is 3: out receives "123" and the NUL.
        size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return found;
}

long ParamInt(VECTOR_PARAMETERS& params, const char* name, long absent) {
    std::string text;
    if (!ValueText(params, name, text)) return absent;
    return strtol(text.c_str(), nullptr, 10);
}
