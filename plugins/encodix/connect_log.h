#pragma once
// The text file named by the "logfile" setting, which records each step of a connect. It is
// opened for appending when the connect begins and closed at its end; when the name is
// empty or the file does not open, nothing is recorded.
#include <cstdio>
#include <string>

namespace encodix {

class ConnectLog {
  public:
    explicit ConnectLog(const char* path);
    ~ConnectLog();
    ConnectLog(const ConnectLog&) = delete;
    ConnectLog& operator=(const ConnectLog&) = delete;

    // Appends one printf-style text (the caller ends it with "\n").
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Closes the file and opens it again for appending (so what was written is on disk).
    void Reopen();
    void Close();

  private:
    std::string path;
    FILE* file = nullptr;
};

}  // namespace encodix
