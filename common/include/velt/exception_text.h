#pragma once
// The text of the exception being handled, for a log line. Call it only inside a catch
// block: a std::exception gives what(), a result code thrown as a number its code and
// text, anything else "unknown exception".
#include <string>

std::string CurrentExceptionText();
