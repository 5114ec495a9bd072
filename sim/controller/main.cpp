// controller-sim: a simulated fingerprint controller for the demo and for trying a client.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller_sim.h"

namespace {

// Turns the command line into a running simulator and then serves a small text console until told
// to end. The main function picks exactly one transport, starts it, prints the endpoint and polls
// a signal descriptor together with standard input. Input bytes gather in a buffer, and complete
// lines go to Command, which can refill the simulator's user table. Signals have to be blocked
// before the simulator starts, and leaving the loop leads to a single Stop.
const char kHelp[] =
    "usage: controller-sim --tcp 127.0.0.1:PORT [--key N] [--machine-id N]\n"
    "       controller-sim --pty [--machine-id N]\n"
    "\n"
    "Plays a fingerprint controller on the loopback address and port given (port 0: one the\n"
    "system picks), where sessions open with the key (default 0), or on a pty, where the\n"
    "start handshake is answered and wake-up bytes are skipped. It answers the controller's\n"
    "user, enrolment, template and match commands on a table of up to 8000 users kept while\n"
    "it runs. The first line printed tells where it listens (the pty's slave device).\n"
    "\n"
    "Commands on standard input, one per line:\n"
    "  users N   the table holds users 0 to N-1 (each with a template of its own)\n"
    "  quit      ends (as do SIGINT, SIGTERM and the end of the input)\n";

int Usage() {
    fputs(kHelp, stderr);
    return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // Empty text needs its own test, because strtoul then leaves end on the terminator just as a
    // good parse does. A non-zero *end means trailing characters, as in "12x", and errno reports
    // overflow. On failure out keeps its old value.
    if (!*text || *end || errno || v > max) return false;
    *out = v;
    return true;
}

// One command line; false when it asks to end.
bool Command(ctlsim::ControllerSim& sim, const std::string& line) {
    unsigned long n = 0;
    if (line == "quit") return false;
    // The capacity itself is accepted: "users 8000" fills the table, while "users 8001" fails the
    // parse and gets the same answer as an unknown command.
    if (line.rfind("users ", 0) == 0 && ParseNumber(line.c_str() + 6, ctlsim::kUserCapacity, &n)) {
        sim.Users().Preset(static_cast<int>(n));
        printf("OK %lu users\n", n);
    } else if (!line.empty()) {
        printf("ERR unknown command\n");
    }
    // Output to a pipe is fully buffered, so a program driving the console would not see the reply
    // without the flush.
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ctlsim::SimOptions options;
    unsigned long port = 0;
    bool tcp = false;
    bool pty = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long v = 0;
        if (arg == "--help") {
            fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--pty") {
            pty = true;
            // Skips the increment at the end of the loop, which steps over an option's value; this
            // option has none.
            continue;
        } else if (arg == "--tcp" && value) {
            const char* colon = strrchr(value, ':');
            if (!colon || std::string(value, colon) != "127.0.0.1" ||
                !ParseNumber(colon + 1, 65535, &port))
                return Usage();
            tcp = true;
        } else if (arg == "--key" && value && ParseNumber(value, 0xFFFFFFFFul, &v)) {
            options.key = static_cast<uint32_t>(v);
        } else if (arg == "--machine-id" && value && ParseNumber(value, 0xFFFF, &v)) {
            options.machineId = static_cast<uint16_t>(v);
        } else {
            return Usage();
        }
        ++i;
    }
    // Equal flags mean that neither transport or both were asked for.
    if (tcp == pty) return Usage();

    // signalfd reports only signals that are blocked; unblocked, their default action would end
    // the process before Stop runs.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the serving thread inherits the mask
    int sigfd = signalfd(-1, &signals, SFD_CLOEXEC);

    ctlsim::ControllerSim sim(options);
    if (pty) {
        if (sigfd < 0 || !sim.StartPty()) {
            fprintf(stderr, "controller-sim: cannot make a pty: %s\n",
                    sim.Pty() ? sim.Pty()->Error().c_str() : strerror(errno));
            return 1;
        }
        printf("controller-sim: serial line on %s\n", sim.Pty()->SlavePath().c_str());
    } else if (sigfd < 0 || !sim.StartTcp(static_cast<uint16_t>(port))) {
        fprintf(stderr, "controller-sim: cannot listen on 127.0.0.1:%lu: %s\n", port,
                strerror(errno));
        return 1;
    } else {
        // Prints the simulator's port, not the requested one, because a request for port 0 leaves
        // the choice to the system.
        printf("controller-sim: listening on 127.0.0.1:%u\n", sim.Port());
    }
    fflush(stdout);

    // Holds an unfinished line between reads: after "users 5\nqu" the first command runs and "qu"
    // waits for its rest.
    std::string pending;
    for (bool running = true; running;) {
        pollfd p[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) break;
        // Other events than POLLIN, such as a hang-up, go on to read, which then reports the end
        // of the input.
        if (!p[1].revents) continue;
        char chunk[256];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) break;  // end of the input
        pending.append(chunk, static_cast<size_t>(n));
        // Testing running here drops the lines that follow "quit" in the same chunk.
        for (size_t eol; running && (eol = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            running = Command(sim, line);
        }
    }
    sim.Stop();
    close(sigfd);
    return 0;
}
