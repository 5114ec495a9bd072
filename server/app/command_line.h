#pragma once
// The program's command line: the debug flag, the install flag and up to ten arguments kept
// as typed (a flag keeps its switch character), ready for the service's maintenance commands.
#include <string>

class MyCommandLineInfo {
  public:
    static const int kMaxArguments = 10;

    MyCommandLineInfo() = default;
    MyCommandLineInfo(const MyCommandLineInfo&) = delete;
    MyCommandLineInfo& operator=(const MyCommandLineInfo&) = delete;

    // Walks argv[1..argc-1] in order: an argument starting with "-" or "/" is a flag and
    // reaches ParseParam without that character.
    void ParseCommandLine(int argc, char** argv);

    // One argument. For a flag, param is the text after the switch character.
    void ParseParam(const char* param, bool isFlag, bool isLast, char switchChar = '-');

    bool debug = false;    // "debug" or "d" (any case) appeared as a flag
    bool install = false;  // the flag "i" appeared and was not the last argument
    int count = 1;         // one more than the number of stored arguments (at most 11)
    // Slot 0 is never filled; slots 1 to count-1 point at the stored texts.
    char* arguments[kMaxArguments + 1] = {};

  private:
    void Store(const std::string& text);

    std::string stored_[kMaxArguments + 1];
};
