// velt-sim-hidlibx: sends control lines to the stand-in encoder library of a running server
// (the socket named by VELT_SIM_HIDLIBX) and prints each answer.
//
//   velt-sim-hidlibx [--socket PATH] [LINE...]
//
// Each LINE argument is sent in turn; without any, lines are read from standard input.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "control_socket.h"
#include "encoder_bank.h"

namespace {

void Usage(std::ostream& out) {
    out << "velt-sim-hidlibx: control lines for the simulated encoders of libhidlibx.so\n"
           "usage: velt-sim-hidlibx [--socket PATH] [LINE...]\n"
           "  --socket PATH  the stand-in's socket (default: $VELT_SIM_HIDLIBX)\n"
           "  LINE           a control line; without any, lines are read from standard input\n"
           "example: velt-sim-hidlibx \"card 1 00012345\" \"show 1\"\n"
        << hidlibx::EncoderBank::Help() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const char* env = getenv("VELT_SIM_HIDLIBX");
    std::string path = env ? env : "";
    std::vector<std::string> lines;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            Usage(std::cout);
            return 0;
        }
        if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
            continue;
        }
        lines.push_back(argv[i]);
    }
    if (path.empty()) {
        Usage(std::cerr);
        std::cerr << "no socket: set VELT_SIM_HIDLIBX or give --socket\n";
        return 2;
    }
    velt_sim::ControlClient client;
    if (!client.Connect(path)) {
        std::cerr << "cannot reach " << path << "\n";
        return 1;
    }
    bool fromInput = lines.empty();
    std::string line;
    for (size_t i = 0;
         fromInput ? static_cast<bool>(std::getline(std::cin, line)) : i < lines.size(); ++i) {
        if (!fromInput) line = lines[i];
        std::string answer;
        if (!client.Ask(line, answer)) {
            std::cerr << "no answer from " << path << "\n";
            return 1;
        }
        std::cout << answer << "\n";
    }
    return 0;
}
