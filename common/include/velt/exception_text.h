#pragma once
// Calls across the plug-in boundary that must not let an exception through, and the text
// of the exception caught, for a log line.
#include <string>

// The text of the exception being handled; call it only inside a catch block. A
// std::exception gives what(), a result code thrown as a number its code and text,
// anything else "unknown exception".
std::string CurrentExceptionText();

// Runs call: true when it returned, false when it threw, after fault was given the text of
// what it threw. Nothing escapes, not even from fault.
template <class Call, class Fault>
bool RunCatching(Call&& call, Fault&& fault) {
    try {
        call();
        return true;
    } catch (...) {
        try {
            fault(CurrentExceptionText());
        } catch (...) {
            // The fault cannot even be told.
        }
    }
    return false;
}
