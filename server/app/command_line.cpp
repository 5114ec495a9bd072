/*
 * Sorts the program's arguments into the debug and install switches and keeps each one's text,
 * switches included, while there is room.
 */
#include "app/command_line.h"

#include <strings.h>

void MyCommandLineInfo::ParseCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* param = argv[i];
        bool isFlag = false;
        char switchChar = 0;
        if (param[0] == '-' || param[0] == '/') {
            isFlag = true;
            switchChar = param[0];
            ++param;
        }
        ParseParam(param, isFlag, i + 1 == argc, switchChar);
    }
}

void MyCommandLineInfo::ParseParam(const char* param, bool isFlag, bool isLast, char switchChar) {
    if (!isFlag) {
        Store(param);
        return;
    }
    if (strcasecmp(param, "debug") == 0 || strcasecmp(param, "d") == 0) {
        debug = true;
    } else if (strcasecmp(param, "i") == 0 && !isLast) {
        install = true;
    }
    // A path such as "/opt/x" also counts as a flag; its slash is put back here.
    Store(std::string(1, switchChar) + param);
}

void MyCommandLineInfo::Store(const std::string& text) {
    if (count > kMaxArguments) return;
    stored_[count] = text;
    // Points into the stored copy, which must therefore stay unchanged.
    arguments[count] = &stored_[count][0];
    ++count;
}
