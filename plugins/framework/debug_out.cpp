#include "debug_out.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "velt/log_file_open.h"

namespace {

using Hook = std::function<void(const std::string&)>;

enum class Target { Off, Stderr, Syslog, File };

struct Sink {
    Target target = Target::Off;
    std::string path;
};

// A file that cannot be written is told once, not at every text.
LogFileNotice fileNotice;

const Sink& TheSink() {
    static const Sink sink = [] {
        Sink s;
        const char* setting = getenv("VELT_DEBUG_OUTPUT");
        if (!setting || !*setting) return s;
        if (strcasecmp(setting, "stderr") == 0) {
            s.target = Target::Stderr;
        } else if (strcasecmp(setting, "syslog") == 0) {
            s.target = Target::Syslog;
        } else {
            s.target = Target::File;
            s.path = setting;
        }
        return s;
    }();
    return sink;
}

std::mutex hookLock;
std::shared_ptr<const Hook> theHook;

std::shared_ptr<const Hook> CurrentHook() {
    std::lock_guard<std::mutex> g(hookLock);
    return theHook;
}

// Writes all of data to fd; a line written in one call is not split by other writers.
void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void WriteLine(const Sink& sink, const std::string& text) {
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    if (sink.target == Target::Stderr) {
        WriteAll(STDERR_FILENO, line);
    } else {
        // Opened for each text: nothing stays open when the plug-in is unloaded, and
        // several modules can append to one file. A terminal is taken as the operator's
        // choice; a link, a FIFO and other devices are refused.
        std::string reason;
        int fd = OpenLogFileForAppend(sink.path.c_str(), true, &reason);
        if (fd < 0) {
            if (fileNotice.Failed())
                ReportLogFileProblem("debug output " + sink.path + " not written: " + reason);
            return;
        }
        fileNotice.Opened();
        WriteAll(fd, line);
        close(fd);
    }
}

void Emit(const std::string& text) {
    const Sink& sink = TheSink();
    if (sink.target == Target::Syslog) {
        syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
    } else if (sink.target != Target::Off) {
        WriteLine(sink, text);
    }
    if (std::shared_ptr<const Hook> hook = CurrentHook()) (*hook)(text);
}

bool Wanted() {
    return TheSink().target != Target::Off || CurrentHook() != nullptr;
}

}  // namespace

void DebugOut(const char* text) {
    if (Wanted()) Emit(text ? text : "");
}

void DebugOutF(const char* format, ...) {
    if (!format || !Wanted()) return;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    Emit(text);
}

void SetDebugOutHook(std::function<void(const std::string&)> hook) {
    std::shared_ptr<const Hook> next;
    if (hook) next = std::make_shared<const Hook>(std::move(hook));
    std::lock_guard<std::mutex> g(hookLock);
    theHook = std::move(next);
}
