// frame-reader-sim: a Transpo or Lowband reader behind COM<n> of a ports folder. See Usage.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "command_lines.h"
#include "frame_reader_sim.h"
#include "sim_program.h"

using frame_reader::Dialect;

namespace {

// Reads the options, starts a simulated reader behind a COM link and lets console lines change it
// while it runs. Two paths run side by side: the reader's thread hands recorded frames to
// PrintFrame, while input lines go to Command, which adjusts the model or asks the simulator to
// unplug and replug. Both write to standard output and flush after their text, so a program
// reading through a pipe sees it at once. The frame hook has to be set before Start, or early
// frames could go unprinted. At the end the reader is stopped and its link removed.
void Usage(FILE* out) {
    fprintf(
        out,
        "usage: frame-reader-sim --dialect transpo|lowband --com N [--rate BITS] [--ports DIR]\n"
        "\n"
        "Plays a serial RFID reader of the Transpo or the Lowband dialect on a pty that\n"
        "COM<N> of the ports folder points at (DIR: $VELT_PORTS, else\n"
        "/etc/veltdriver/ports). It answers while the line is 8N1 at BITS (default 9600)\n"
        "and prints every frame the host sends: rate, header bytes, command, data, and\n"
        "whether it answered. Transpo: version and 4-byte tag blocks; Lowband:\n"
        "application list, tag number, outputs, application set-up.\n"
        "\n"
        "Commands, one a line on the standard input:\n"
        "  on <switch> | off <switch>  silent, swapped-check, short-answers, split-answer,\n"
        "                              late-answer, duplicate-answer, no-tag, wrong-echo\n"
        "  skip                        leave the next command unanswered\n"
        "  unplug | replug             the adapter pulled and put back\n"
        "  tag <number>                Lowband: the tag's 64-bit number (decimal or 0x...)\n"
        "  block <n> <8 hex digits>    Transpo: a tag block's 4 bytes, first byte first\n"
        "  quit\n"
        "It ends on quit, SIGINT, SIGTERM or the end of its input, removing its COM link.\n");
}

std::string Hex(const std::string& bytes) {
    std::string text;
    char b[4];
    // The unsigned type matters: a negative char would widen to FFFFFFE0 for the byte E0 instead
    // of printing two digits.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02X", c);
        text += b;
    }
    return text;
}

// Called on the reader's thread, so its lines can fall between the replies to console commands.
void PrintFrame(const frame_reader::RecordedFrame& f) {
    printf("frame %d%s %02X %02X %02X [%s] %s\n", f.rate, f.eightN1 ? "" : " (not 8N1)", f.header1,
           f.header2, f.command, Hex(f.data).c_str(), f.answered ? "answered" : "unanswered");
    fflush(stdout);
}

// Runs one command line; false for "quit".
bool Command(frame_reader::FrameReaderSim& sim, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    // A blank line gives no word and is accepted without a reply.
    if (!(in >> word)) return true;
    frame_reader::ReaderModel& model = sim.Model();
    if (word == "quit") return false;
    if (word == "on" || word == "off") {
        std::string name;
        in >> name;
        // Works on a copy: one named switch is changed and the whole set is stored back, so the
        // others keep their state. An unknown name stores nothing.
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
        // Replug returns after the reader's thread has tried to make the new pty, so the path or
        // error printed below belongs to this attempt.
        const bool ok = sim.Replug();
        printf(ok ? "replugged: %s\n" : "replug failed: %s\n",
               ok ? sim.SlavePath().c_str() : sim.Error().c_str());
    } else if (word == "tag") {
        std::string number;
        in >> number;
        // Base 0 lets the prefix choose the notation: "0x10" and "16" give the same number.
        model.SetTag(strtoull(number.c_str(), nullptr, 0));
        printf("tag %s\n", number.c_str());
    } else if (word == "block") {
        int n = -1;
        std::string hex;
        in >> n >> hex;
        // The block number travels as one byte, hence the limit of 255. If n is not a number, the
        // failed read also leaves hex empty, so the length test catches it.
        if (n < 0 || n > 255 || hex.size() != 8) {
            printf("block <n> <8 hex digits>\n");
        } else {
            std::array<uint8_t, 4> b{};
            // Takes two digits at a time: "0A1B2C3D" becomes 0A, 1B, 2C, 3D, in the order the host
            // reads them.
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
    std::string ports = velt_sim::DefaultPortsDir();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            Usage(stdout);
            return 0;
        }
        // The options below take a value, so a missing one is refused here once; --help needs none
        // and is tested before.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) {
            Usage(stderr);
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
            Usage(stderr);
            return 2;
        }
    }
    // atoi gives 0 for text that is no number, so "--com x" and "--rate x" are refused here as
    // well.
    if (!dialectGiven || com < 1 || rate <= 0) {
        Usage(stderr);
        return 2;
    }

    velt_sim::CommandLines input;  // before the simulator's threads start

    frame_reader::FrameReaderSim sim(dialect, rate);
    sim.SetFrameHook(PrintFrame);
    if (!sim.Start(com, ports)) {
        fprintf(stderr, "frame-reader-sim: %s\n", sim.Error().c_str());
        return 1;
    }
    printf("COM%d of %s: frame-reader-sim, %s reader (%s) at %d bits/s, 8N1\n", com, ports.c_str(),
           dialect == Dialect::Transpo ? "Transpo" : "Lowband", sim.SlavePath().c_str(), rate);
    fflush(stdout);

    input.Run([&](const std::string& line) { return Command(sim, line); });
    sim.Stop();
    // Also clears the folder name in the simulator; otherwise its destructor would leave a
    // dangling COM link behind.
    sim.RemoveLink();
    return 0;
}
