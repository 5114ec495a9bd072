// controller-sim: a simulated fingerprint controller for the demo and for trying a client.
//
//   controller-sim --tcp 127.0.0.1:5005 [--key N] [--machine-id N]
//
// Listens on the loopback address and port given (port 0: a free one, printed), accepts
// sessions opened with the key (default 0) and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "controller_sim.h"

namespace {

int Usage() {
    fprintf(stderr, "usage: controller-sim --tcp 127.0.0.1:PORT [--key N] [--machine-id N]\n");
    return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (!*text || *end || errno || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ctlsim::SimOptions options;
    unsigned long port = 0;
    bool tcp = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long v = 0;
        if (arg == "--tcp" && value) {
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
    if (!tcp) return Usage();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the serving thread inherits the mask

    ctlsim::ControllerSim sim(options);
    if (!sim.StartTcp(static_cast<uint16_t>(port))) {
        fprintf(stderr, "controller-sim: cannot listen on 127.0.0.1:%lu: %s\n", port,
                strerror(errno));
        return 1;
    }
    printf("controller-sim: listening on 127.0.0.1:%u\n", sim.Port());
    fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    sim.Stop();
    return 0;
}
