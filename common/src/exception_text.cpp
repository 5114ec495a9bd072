/*
 * Turns the exception being handled into text by rethrowing it and catching it by type, so it must
 * be called inside a handler: a bare throw elsewhere ends the program.
 */
#include "velt/exception_text.h"

#include "velt/errcode.h"

namespace {
std::string CodeText(int code) {
    return "error " + std::to_string(code) + " (" + GetErrorText(code) + ")";
}
}  // namespace

std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        const char* what = e.what();
        return what && *what ? what : "unknown exception";
    } catch (ERRCODE code) {
        return CodeText(code);
    } catch (int code) {
        return CodeText(code);
    } catch (...) {
        return "unknown exception";
    }
}
