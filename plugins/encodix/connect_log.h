#pragma once
// The text file named by the "logfile" setting, which records each step of a connect. It is
// opened for appending when the connect begins and closed at its end; when the name is
// empty nothing is recorded. The file is opened as velt/log_file_open.h says (no link
// followed, never waiting on a FIFO, a regular file only, created 0600); one that cannot
// be used is left out and reported through `report`, once until it opens again.
#include <cstdio>
#include <functional>
#include <string>

#include "velt/log_file_open.h"

namespace encodix {

class ConnectLog {
  public:
    using Report = std::function<void(const std::string& text)>;

    // notice outlives the log: it keeps the report to once across connects.
    ConnectLog(const char* path, LogFileNotice& notice, Report report);
    ~ConnectLog();
    ConnectLog(const ConnectLog&) = delete;
    ConnectLog& operator=(const ConnectLog&) = delete;

    // Appends one printf-style text (the caller ends it with "\n").
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Closes the file and opens it again for appending (so what was written is on disk).
    void Reopen();
    void Close();

  private:
    void Open();

    std::string path;
    LogFileNotice& notice;
    Report report;
    FILE* file = nullptr;
};

}  // namespace encodix
