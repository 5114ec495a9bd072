#pragma once
// Text commands for stand-in vendor libraries and simulators: one line in, one line of
// answer out, over a Unix socket served by a thread of the library.
//
// A stand-in library "libfoo.so" keeps one handler for its test commands and offers it
// twice: through StartControlSocket("foo", handler), which serves the socket named by the
// environment variable VELT_SIM_FOO when it is set, and through the C export
// VELT_SIM_COMMAND_EXPORT(handler) for unit tests that load the library themselves. The
// handler runs on the socket's thread as well as on the caller's thread of the export, so
// it guards the library's state itself.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace velt_sim {

// Takes a command line (without its line end) and gives the answer (one line: line ends in
// it are sent as spaces). An exception it throws is answered "ERR <what>".
using CommandHandler = std::function<std::string(const std::string& line)>;

// The environment variable that names the control socket of `name`: "VELT_SIM_" and the
// name in upper case, with any character other than a letter or digit as '_'.
std::string ControlVariable(const std::string& name);

// Serves one socket on its own thread. Lines end with LF (a CR before it is dropped); each
// is answered in order. A line longer than 64 KiB closes its connection.
class ControlSocket {
  public:
    ControlSocket() = default;
    ~ControlSocket();  // Stop
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // Listens at `path` (owner-only access), replacing a stale socket there but no other
    // kind of file. False (with Error()) when it cannot. Stops a socket served before.
    bool Start(const std::string& path, CommandHandler handler);
    // Ends the thread (after a handler call in progress), closes every connection and
    // removes the socket file.
    void Stop();
    bool Running() const { return running; }
    const std::string& Path() const { return path; }
    const std::string& Error() const { return error; }

  private:
    struct Client;
    void Serve();
    bool Answer(Client& client, const std::string& line);
    bool Fail(const std::string& what);

    CommandHandler handler;
    std::string path;
    std::string error;
    bool running = false;
    int listener = -1;
    int wakeRead = -1, wakeWrite = -1;
    unsigned long inode = 0;  // of the socket file, so Stop removes only its own
    std::thread thread;
};

// The control socket of the calling library (one for each library that links this helper):
// serves the path in ControlVariable(name) when that variable is set and not empty. False
// when it is not set or the socket cannot be served. Stopped by StopControlSocket or when
// the library is unloaded; a second start replaces the first.
bool StartControlSocket(const char* name, CommandHandler handler);
void StopControlSocket();

// A connection to a control socket, for tests and programs.
class ControlClient {
  public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool Connect(const std::string& path, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Sends the line (a line end is added) and reads its answer. False on time-out or when
    // the connection ends first.
    bool Ask(const std::string& line, std::string& answer,
             std::chrono::milliseconds wait = std::chrono::seconds(5));
    // Sends bytes as they are (several lines at once, a part of one).
    bool SendRaw(const std::string& bytes);
    // Reads the next answer line.
    bool ReadLine(std::string& answer, std::chrono::milliseconds wait = std::chrono::seconds(5));
    // True when the server closed the connection within the wait.
    bool WaitClosed(std::chrono::milliseconds wait);
    void Close();

  private:
    int fd = -1;
    std::string pending;
};

// Connects, asks one line and disconnects.
bool SendControlLine(const std::string& path, const std::string& line, std::string& answer,
                     std::chrono::milliseconds wait = std::chrono::seconds(5));

// The C export a stand-in offers for unit tests:
//   int velt_sim_command(const char* line, char* answer, int answerSize);
// It writes the answer, cut to answerSize - 1 bytes and NUL-terminated, and returns the
// answer's full length.
extern "C" typedef int (*SimCommandFunc)(const char* line, char* answer, int answerSize);
#define VELT_SIM_COMMAND_SYMBOL "velt_sim_command"

// A word of a command line read as a decimal number (an optional sign, then digits and
// nothing else); false for anything else or a value beyond the range of long.
bool ParseDecimal(const std::string& word, long& value);

// Runs the handler on a line as the socket does ("ERR <what>" for an exception, line ends as
// spaces) and copies the answer as the export does.
std::string RunCommand(const CommandHandler& handler, const std::string& line);
int CopyAnswer(const std::string& answer, char* out, int size);

}  // namespace velt_sim

// Defines the export in a stand-in library; `handler` is a function or function object
// taking the line as a std::string and returning the answer.
#define VELT_SIM_COMMAND_EXPORT(handler)                                                       \
    extern "C" __attribute__((visibility("default"))) int velt_sim_command(                    \
        const char* line, char* answer, int answerSize) {                                      \
        return ::velt_sim::CopyAnswer(                                                         \
            ::velt_sim::RunCommand(handler, line ? std::string(line) : std::string()), answer, \
            answerSize);                                                                       \
    }
