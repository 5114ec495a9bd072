// frame-reader-sim: a Transpo or Lowband reader behind COM<n> of a ports folder, until
// SIGINT/SIGTERM or "quit". Commands on the standard input, one a line:
//   on <switch> | off <switch>   silent, swapped-check, short-answers, split-answer,
//                                late-answer, duplicate-answer, no-tag, wrong-echo
//   skip                         leave the next command unanswered
//   unplug | replug              the adapter pulled and put back
//   tag <number>                 Lowband: the tag's 64-bit number (decimal or 0x...)
//   block <n> <8 hex digits>     Transpo: a tag block's 4 bytes, first byte first
//   quit
// Every frame the host sends is printed: rate, header bytes, command, data, answered.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "frame_reader_sim.h"

using frame_reader::Dialect;

namespace {

void Usage() {
    fprintf(stderr,
            "usage: frame-reader-sim --dialect transpo|lowband --com N [--rate BITS] "
            "[--ports DIR]\n"
            "  DIR defaults to $VELT_PORTS, else /etc/veltdriver/ports\n");
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X", c);
        text += b;
    }
    return text;
}

void PrintFrame(const frame_reader::RecordedFrame& f) {
    printf("frame %d%s %02X %02X %02X [%s] %s\n", f.rate, f.eightN1 ? "" : " (not 8N1)", f.header1,
           f.header2, f.command, Hex(f.data).c_str(), f.answered ? "answered" : "unanswered");
    fflush(stdout);
}

// Runs one command line; false for "quit".
bool Command(frame_reader::FrameReaderSim& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    frame_reader::ReaderModel& model = sim.Model();
    if (word == "quit") return false;
    if (word == "on" || word == "off") {
        std::string name;
        in >> name;
        frame_reader::Switches s = model.GetSwitches();
        if (!frame_reader::SetSwitchByName(s, name, word == "on")) {
            printf("unknown switch %s\n", name.c_str());
        } else {
            model.SetSwitches(s);
            printf("%s %s\n", name.c_str(), word.c_str());
        }
    } else if (word == "skip") {
        model.SkipNext();
        printf("the next command stays unanswered\n");
    } else if (word == "unplug") {
        sim.Unplug();
        printf("unplugged\n");
    } else if (word == "replug") {
        const bool ok = sim.Replug();
        printf(ok ? "replugged: %s\n" : "replug failed: %s\n",
               ok ? sim.SlavePath().c_str() : sim.Error().c_str());
    } else if (word == "tag") {
        std::string number;
        in >> number;
        model.SetTag(strtoull(number.c_str(), nullptr, 0));
        printf("tag %s\n", number.c_str());
    } else if (word == "block") {
        int n = -1;
        std::string hex;
        in >> n >> hex;
        if (n < 0 || n > 255 || hex.size() != 8) {
            printf("block <n> <8 hex digits>\n");
        } else {
            std::array<uint8_t, 4> b{};
            for (int i = 0; i < 4; ++i)
                b[i] = static_cast<uint8_t>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
            model.SetBlock(n, b);
            printf("block %d %s\n", n, hex.c_str());
        }
    } else {
        printf("unknown command %s\n", word.c_str());
    }
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Dialect dialect = Dialect::Transpo;
    bool dialectGiven = false;
    int com = 0;
    int rate = 9600;
    const char* env = getenv("VELT_PORTS");
    std::string ports = env && *env ? env : "/etc/veltdriver/ports";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            Usage();
            return 2;
        }
        ++i;
        if (arg == "--dialect" && (!strcmp(value, "transpo") || !strcmp(value, "lowband"))) {
            dialect = strcmp(value, "transpo") == 0 ? Dialect::Transpo : Dialect::Lowband;
            dialectGiven = true;
        } else if (arg == "--com") {
            com = atoi(value);
        } else if (arg == "--rate") {
            rate = atoi(value);
        } else if (arg == "--ports") {
            ports = value;
        } else {
            Usage();
            return 2;
        }
    }
    if (!dialectGiven || com < 1 || rate <= 0) {
        Usage();
        return 2;
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the reader's thread starts
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    frame_reader::FrameReaderSim sim(dialect, rate);
    sim.SetFrameHook(PrintFrame);
    if (!sim.Start(com, ports)) {
        fprintf(stderr, "frame-reader-sim: %s\n", sim.Error().c_str());
        return 1;
    }
    printf("frame-reader-sim: %s reader on COM%d of %s (%s) at %d bits/s, 8N1\n",
           dialect == Dialect::Transpo ? "Transpo" : "Lowband", com, ports.c_str(),
           sim.SlavePath().c_str(), rate);
    fflush(stdout);

    bool readInput = true;
    std::string pending;
    for (;;) {
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, readInput ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents & POLLIN) break;
        if (!readInput || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            readInput = false;  // no more commands: run until signalled
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        bool quit = false;
        while (!quit && (end = pending.find('\n')) != std::string::npos) {
            quit = !Command(sim, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        if (quit) break;
    }
    sim.Stop();
    return 0;
}
