/*
 * Points the COM names at a private folder and starts simulated readers in it.
 */
#include "mrz_bench.h"

#include <stdlib.h>
#include <unistd.h>

namespace mrz_test {

MrzBench::MrzBench() {
    if (ports.Path().empty()) return;
    for (int i = 1; i <= 39; ++i) {
        const std::string link = ports.Path() + "/COM" + std::to_string(i);
        // Leaving early keeps ready false, so Add gives nullptr.
        if (symlink((ports.Path() + "/absent").c_str(), link.c_str()) != 0) return;
    }
    setenv("VELT_PORTS", ports.Path().c_str(), 1);
    ready = true;
}

MrzBench::~MrzBench() {
    readers.clear();
    unsetenv("VELT_PORTS");
}

mrz_sim::MrzReaderSim* MrzBench::Add(int com) {
    if (!ready) return nullptr;
    readers.push_back(std::make_unique<mrz_sim::MrzReaderSim>());
    // A reader that failed to start stays in the list until the bench goes.
    return readers.back()->Start(com, ports.Path()) ? readers.back().get() : nullptr;
}

}  // namespace mrz_test
