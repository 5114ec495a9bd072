/*
 * Finds the ports folder, turns stop signals into a readable descriptor, and waits on that
 * descriptor and the standard input together, so a program's commands, ticks and shutdown all run
 * on one thread.
 */
#include "sim_program.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velt_sim {

std::string DefaultPortsDir() {
    const char* env = getenv("VELT_PORTS");
    return env && *env ? env : "/etc/veltdriver/ports";
}

int BlockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

void CommandLoop(int signalFd, const std::function<bool(const std::string&)>& command,
                 const std::function<int()>& nextMs, const std::function<void()>& tick) {
    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, nextMs ? nextMs() : -1) < 0) continue;
        // Checked before the input, so a stop signal wins over commands that are still waiting.
        if (fds[0].revents & POLLIN) return;
        if (tick) tick();
        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return;  // the end of the input
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        // A read may end anywhere in a line: after "a\nb" the command a runs and b stays in
        // pending until its line end comes.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!command(line)) return;
        }
    }
}

}  // namespace velt_sim
