#pragma once
// The process-wide trace log. Each line is appended to the file named by the registry
// setting "logFile" as "dd-mm-yyyy hh:mm:ss.mmm [tag___]>" + text + CR LF. The file may be
// rotated or deleted while the server runs: the file stays open from line to line, and at
// most kPathCheckInterval after the change the next line goes to a new file at the path.
// With no file configured nothing is written.
//
// A line is always one line: the text is cut at 1024 characters and then its control bytes
// are shown as escapes (log/log_text.h); the line break a format or a plug-in text ends with
// is left out. Only a regular file is written: a symbolic link at the path is not followed,
// and a FIFO or a device is neither waited for nor written. A path that cannot be written is
// reported once on standard error and in the system log (the next line tries it again; a
// line that is written again re-arms the report).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One critical section with Lock and Unlock.
class CLock {
  public:
    void Lock() { m.lock(); }
    void Unlock() { m.unlock(); }
    std::mutex& Mutex() { return m; }

  private:
    std::mutex m;
};

// Serialises every writer of the trace log; the innermost lock of the server.
extern CLock logLock;

class CLogFile {
  public:
    using Clock = std::chrono::steady_clock;
    // How often a line looks whether the open file is still the one at the path (a look
    // costs a system call, and the server writes lines for every message).
    static constexpr std::chrono::milliseconds kPathCheckInterval{250};

    CLogFile() = default;
    ~CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Reads "logFile" under HKEY_LOCAL_MACHINE "SoftWare\Velt\<section>"; a missing key or
    // value (or a path of 260 bytes or more) leaves logging off.
    void LoadFromRegistry(const char* section);
    // Points the log at a file directly ("" or nullptr = off; a path of 260 bytes or more
    // too). The next line opens the file at the path anew, even when the path is the same.
    void SetPath(const char* path);
    std::string Path() const;
    // Up to 11 characters are kept; six are printed.
    void SetTag(const char* tag);
    // Also copy every line to stderr (debug mode).
    void SetEchoStderr(bool on);

    // One line, the text formatted printf-style and cut at 1024 characters; CR and LF that
    // the format ends with are left out.
    void WriteLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One line holding the text (a plug-in's writeLog): no placeholder in it is expanded, and
    // CR and LF that it ends with are left out.
    void WriteText(const char* text);
    // One line holding the prefix (written as given) and then the text, as
    // WriteLine("%s%s", prefix, text) writes it but without formatting; the text is kept
    // whole (a line break it ends with is shown as escapes).
    void WritePrefixed(const char* prefix, const char* text);
    // Up to kMaxLinesPerWrite such lines, in order, in one write to the file with one time
    // stamp: no line of another writer comes between them.
    // With a length, the text is the bytes up to it (or its NUL, the first to come).
    struct Entry {
        const char* prefix;
        const char* text;
        size_t length = SIZE_MAX;
    };
    // Characters of the header of every line ("dd-mm-yyyy hh:mm:ss.mmm [tag___]>") and of
    // its line end: with the prefix and the text as written, a line's size in the file.
    static constexpr size_t kHeaderLength = 33;
    static constexpr size_t kLineEndLength = 2;
    // Longest text of a line (prefix included), before escapes.
    static constexpr size_t kMaxLineText = 1024;
    static constexpr size_t kMaxLinesPerWrite = 32;
    void WriteLines(const Entry* entries, size_t count);
    // Lines whose writing may wait a little, each the prefix and one of the texts (taken
    // over): they carry the time stamp of this call and go to the file in order, in the same
    // write as the next line any writer writes and before it, or at WriteDeferred. At most
    // kMaxLinesPerWrite wait; more write the waiting ones first.
    void Defer(const char* prefix, std::string* texts, size_t count);
    void WriteDeferred();

    // The clock that paces the look at the path (tests drive their own).
    void SetClock(std::function<Clock::time_point()> now);

  private:
    struct Line {
        const char* prefix;
        size_t prefixLength;
        const char* text;
        size_t length;
    };
    // The line of a prefix and a text, cut where a formatted line would be.
    static Line Prefixed(const char* prefix, const char* text, size_t length = SIZE_MAX);
    // The line of a text of that length after the cut: the CR and LF bytes that the text
    // (of full length fullLength) ends with, breaks of them, are left out.
    static Line WithoutLineEnd(const char* text, size_t length, size_t fullLength, size_t breaks);
    // Points the texts that hold a byte to escape at escaped copies kept in store.
    static void Escape(Line* lines, size_t count, std::vector<std::string>& store);
    // Up to kMaxLinesPerWrite lines with one time stamp, after the deferred ones.
    void Write(Line* lines, size_t count);
    // The same with logLock held (lines escaped already); file is the path, toStderr whether
    // lines go to stderr too. Returns the report of a file that cannot be written, to be
    // made once the lock is released ("" when there is none).
    std::string WriteLocked(const char* file, const char* tagText, bool toStderr, const Line* lines,
                            size_t count);
    // Copies of the fields a write needs; false when nothing is to be written.
    bool Target(char* file, char* tagText, bool& toStderr) const;
    // The descriptor of the file at the path, opened when needed (-1 when it cannot be; the
    // report is then put into report, once). Called with logLock held.
    int OpenFile(const char* file, std::string& report);
    void CloseFile();
    // Tells standard error and the system log (not the trace log: it is what failed).
    static void Report(const std::string& report);
    // The line header (date, time to the millisecond, tag) into header (at least 64 bytes);
    // returns its length. Called with logLock held.
    size_t Header(char* header, const char* tagText);

    mutable std::mutex fieldLock;  // guards path, tag and the echo flag
    char path[260] = {};
    char tag[12] = {};
    bool echo = false;
    // The open file, guarded by logLock.
    int openFd = -1;
    std::string openPath;
    dev_t openDev = 0;
    ino_t openIno = 0;
    Clock::time_point checkedAt;  // when the open file was last found at the path
    std::function<Clock::time_point()> clock = Clock::now;
    std::atomic<bool> reopen{false};  // SetPath was called: open the path anew
    // The failure to write the path was reported and no line was written since; guarded by
    // logLock.
    bool failureReported = false;
    // The date and time of the second stampSecond, as the header starts; guarded by logLock.
    time_t stampSecond = -1;
    char stamp[32] = {};
    size_t stampLength = 0;
    // Lines that wait for the next write, guarded by logLock; the count is also read without.
    struct DeferredLine {
        char header[64];
        size_t headerLength;
        const char* prefix;
        size_t prefixLength;
        std::string text;  // cut and escaped: its first length bytes are written
        size_t length;
    };
    std::vector<DeferredLine> deferred;
    std::atomic<size_t> deferredCount{0};
};

extern CLogFile theLog;

// Sends the registry layer's fault reports (a registry file that does not parse, one that
// cannot be written) to stderr and to the trace log.
void LogRegistryFaults();

// Opens a file by mode and returns a descriptor (-1 on failure): 2 creates or truncates the
// file for writing; 3 opens an existing file for reading (extraFlags are added to the open
// flags); 4 opens or creates the file for writing; any other mode gives -1. Files are
// created with mode 0600.
int OpenFileByMode(const char* path, int mode, int extraFlags = 0);
// The trace log's file, positioned at the end: a symbolic link at the path is not followed,
// nothing waits (a FIFO without a reader fails at once) and only a regular file is kept open.
// -1 on failure, with the reason in *reason when given.
int OpenForAppend(const char* path, std::string* reason = nullptr);
