#pragma once
// A pseudo-terminal for tests of output that may go to a terminal: its slave side's path,
// held open so that what is written there stays readable from the master side.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class TestTerminal {
  public:
    TestTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        path = ptsname(master);
        held = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~TestTerminal() {
        if (held >= 0) close(held);
        if (master >= 0) close(master);
    }
    TestTerminal(const TestTerminal&) = delete;
    TestTerminal& operator=(const TestTerminal&) = delete;

    bool Opened() const { return held >= 0; }
    const std::string& Path() const { return path; }
    // What was written until a line feed came (the terminal shows it as CR LF), or what came
    // within the time.
    std::string ReadLine(int timeoutMs = 5000) const {
        std::string got;
        char buffer[256];
        pollfd ready{master, POLLIN, 0};
        while (got.find('\n') == std::string::npos && poll(&ready, 1, timeoutMs) == 1) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int master = -1;
    int held = -1;
    std::string path;
};
