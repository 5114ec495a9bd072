/*
 * Drives a ServerConsole from typed lines, all in one thread. Each pass of the loop waits for the
 * stop descriptor, the input or the server's socket, lets the console list what the server sent,
 * then cuts the input into lines and runs each as a command. Whatever the console lists comes back
 * through its line sink and is printed at once. Open comes before the first help and the first
 * command, so both find the messages loaded.
 */
#include "console/terminal_console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kPollMs = 250;

const char kHelp[] =
    "commands: disco, request, register, unregister, release, keep, send N (0-9),\n"
    "          write-card 0,3,5, fingerprints, device N, clear, help, quit\n";

class TerminalFace {
  public:
    // The sink keeps this pointer, so a face must stay where it was built; its console member,
    // which cannot be copied, already rules out copying it.
    TerminalFace(const ServerConsole::PortSource& port, FILE* out, bool interactive)
        : out(out), interactive(interactive), console(port, [this](const std::string& line) {
              // A free message keeps its end of line in the list; printed, one is enough.
              std::string text = line;
              if (!text.empty() && text.back() == '\n') text.pop_back();
              if (!text.empty() && text.back() == '\r') text.pop_back();
              Print(text + "\n");
          }) {}

    ServerConsole& Console() { return console; }

    // Runs one command line; false when it closes the console.
    bool Execute(const std::string& line);
    void Help();

  private:
    void Print(const std::string& text) {
        fputs(text.c_str(), out);
        // Without the flush, lines would sit in the buffer when the output is a file or pipe.
        fflush(out);
    }
    bool WriteCard(const std::string& arguments);

    // Declared before console, so it is set before the console's constructor could list a line.
    // The face never closes it.
    FILE* out;
    bool interactive;
    ServerConsole console;
};

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A single digit 0 to 9, or -1.
int Digit(const std::string& text) {
    return text.size() == 1 && text[0] >= '0' && text[0] <= '9' ? text[0] - '0' : -1;
}

void TerminalFace::Help() {
    Print(kHelp);
    // Before "::" only namespaces and types are looked up, so this is the namespace, not the
    // member of the same name.
    for (int i = 0; i < console::kMessageCount; ++i) {
        std::string text = console.MessageText(i);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        Print("  send " + std::to_string(i) + ": " + text + "\n");
    }
}

// Parses everything before starting the test, so one bad word such as "10" sends nothing. Blanks
// separate like commas, a repeated finger sets the same flag again, and empty arguments run the
// test with no finger chosen.
bool TerminalFace::WriteCard(const std::string& arguments) {
    std::array<bool, 10> fingers{};
    std::string item;
    std::istringstream items(arguments);
    while (std::getline(items, item, ',')) {
        std::istringstream words(item);
        std::string word;
        while (words >> word) {
            int finger = Digit(word);
            if (finger < 0) return false;
            fingers[static_cast<size_t>(finger)] = true;
        }
    }
    console.OnWriteCardTest(fingers);
    return true;
}

bool TerminalFace::Execute(const std::string& rawLine) {
    std::string line = Trim(rawLine);
    if (line.empty()) return true;
    // With no blank, space is npos and the substr below takes the whole line. "send  3" splits
    // into "send" and "3".
    size_t space = line.find_first_of(" \t");
    std::string command = line.substr(0, space);
    std::string arguments = space == std::string::npos ? "" : Trim(line.substr(space));

    if (command == "quit") return false;
    if (command == "disco") {
        console.SendDisco();
    } else if (command == "request") {
        console.SendRequest();
    } else if (command == "register") {
        console.SendRegister();
    } else if (command == "unregister") {
        console.SendUnregister();
    } else if (command == "release") {
        console.SendRelease();
    } else if (command == "keep") {
        console.SendKeepConnection();
    } else if (command == "send") {
        // "", "12" and "x" all give -1, so SendLine only gets 0 to 9.
        int i = Digit(arguments);
        if (i < 0)
            Print("usage: send N, N from 0 to 9\n");
        else
            console.SendLine(i);
    } else if (command == "write-card") {
        if (!WriteCard(arguments)) Print("usage: write-card 0,3,5 (fingers 0 to 9)\n");
    } else if (command == "fingerprints") {
        console.OnSendFingerprints();
    } else if (command == "device") {
        if (arguments.empty())
            Print("usage: device N\n");
        else
            console.SetDeviceIdText(arguments);
    } else if (command == "clear") {
        if (interactive) Print("\033[H\033[2J");
    } else if (command == "help") {
        Help();
    } else {
        Print("unknown command \"" + command + "\"; help lists the commands\n");
    }
    return true;
}

}  // namespace

TerminalEnd RunTerminalConsole(const ServerConsole::PortSource& port, int inFd, FILE* out,
                               int stopFd) {
    // Decides three things: whether help is shown at the start, whether clear acts, and whether
    // end of input closes the console.
    const bool interactive = isatty(inFd) == 1;
    // A server started in the background of a shell must not be stopped by reading its
    // terminal: the read fails instead and the console stops reading.
    if (interactive) signal(SIGTTIN, SIG_IGN);
    TerminalFace face(port, out, interactive);
    face.Console().Open();
    if (interactive) face.Help();

    bool reading = true;
    std::string pending;
    for (;;) {
        // Rebuilt on every pass because commands and Poll can open or drop the connection. The
        // order matters: stop is entry 0, the input is entry 1 while it is read, and the socket
        // goes last so it cannot shift them.
        std::vector<pollfd> fds{{stopFd, POLLIN, 0}};
        if (reading) fds.push_back({inFd, POLLIN, 0});
        if (face.Console().Connected()) fds.push_back({face.Console().Socket(), POLLIN, 0});
        // The time limit makes the console's own Poll run about four times a second even when no
        // descriptor reports anything.
        int ready = poll(fds.data(), fds.size(), kPollMs);
        if (ready < 0) {
            // Out of memory or the like: try again a moment later.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        // Any event counts, a hang-up or error included, and stopping comes before input that is
        // already waiting.
        if (fds[0].revents) return TerminalEnd::Stopped;

        face.Console().Poll();
        // reading is tested first: once it is false, entry 1 is the socket or does not exist.
        // Hang-up and error go on to read, which tells the end of input from a failure.
        if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char buffer[4096];
        ssize_t n = read(inFd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            // E.g. a terminal read from the background: the console stops reading only.
            reading = false;
            continue;
        }
        if (n == 0) {
            reading = false;
            // A last line without a newline still runs; an empty one does nothing and returns
            // true.
            if (!face.Execute(pending)) return TerminalEnd::Quit;
            pending.clear();
            // Piped input that ends leaves the loop running, so replies are still listed until the
            // stop descriptor reports.
            if (interactive) return TerminalEnd::Quit;
            continue;
        }
        // Reads do not follow line ends: "kee" and then "p\nsend 3\nhe" run keep and send 3, while
        // "he" waits for the rest of its line.
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!face.Execute(line)) return TerminalEnd::Quit;
        }
    }
}
