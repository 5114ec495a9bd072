// velt-sim-control: sends test command lines to a stand-in library's or a simulator's
// control socket by hand and prints each answer.
//
//   velt-sim-control SOCKET 'line' ['line' ...]   sends each line in turn
//   velt-sim-control SOCKET                       sends the lines of standard input
//
// Exits 0 when every line was answered "OK...", 1 when one was answered otherwise, 2 when
// the socket could not be reached or an answer did not come.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "control_socket.h"

namespace {

void Usage(std::ostream& out) {
    out << "usage: velt-sim-control SOCKET [LINE...]\n"
           "Sends each LINE (or each line of standard input) to the control socket SOCKET\n"
           "(the path in a stand-in's VELT_SIM_<NAME>) and prints the answer of each.\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        Usage(argc < 2 ? std::cerr : std::cout);
        return argc < 2 ? 2 : 0;
    }
    velt_sim::ControlClient client;
    if (!client.Connect(argv[1])) {
        std::cerr << "velt-sim-control: cannot reach " << argv[1] << "\n";
        return 2;
    }
    std::vector<std::string> lines(argv + 2, argv + argc);
    const bool fromInput = lines.empty();
    int result = 0;
    for (size_t i = 0;; ++i) {
        std::string line;
        if (fromInput) {
            if (!std::getline(std::cin, line)) break;
        } else if (i < lines.size()) {
            line = lines[i];
        } else {
            break;
        }
        if (line.empty()) continue;
        std::string answer;
        if (!client.Ask(line, answer)) {
            std::cerr << "velt-sim-control: no answer to: " << line << "\n";
            return 2;
        }
        std::cout << answer << std::endl;
        if (answer.compare(0, 2, "OK") != 0) result = 1;
    }
    return result;
}
