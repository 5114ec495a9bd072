/*
 * Feeds standard input to a handler line by line and treats SIGINT and SIGTERM as one more input.
 * The constructor blocks both and opens a descriptor for them, which Run polls beside the input,
 * so a signal ends the loop between commands.
 */
#include "command_lines.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velt_sim {

CommandLines::CommandLines() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
}

CommandLines::~CommandLines() {
    if (signalFd >= 0) close(signalFd);
}

void CommandLines::Run(const std::function<bool(const std::string&)>& handler) {
    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) return;
        // A closed pipe can report POLLHUP alone; the read then returns 0 and ends the loop.
        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return;  // the end of the input
        // Holds a line split over several reads until its line feed comes.
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!handler(line)) return;
        }
    }
}

}  // namespace velt_sim
