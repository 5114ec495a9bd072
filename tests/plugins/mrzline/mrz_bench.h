#pragma once
// Simulated MRZ readers for tests: a ports folder in which COM1 to COM39 all point nowhere
// except the readers' own (so nothing opens a real port), named by VELT_PORTS while the
// bench lives.
#include <memory>
#include <string>
#include <vector>

#include "mrz_reader_sim.h"
#include "pty_port.h"

namespace mrz_test {

class MrzBench {
  public:
    MrzBench();
    ~MrzBench();
    MrzBench(const MrzBench&) = delete;
    MrzBench& operator=(const MrzBench&) = delete;

    // A reader behind COM<com>; nullptr when it could not start.
    mrz_sim::MrzReaderSim* Add(int com);
    bool Ready() const { return ready; }
    const std::string& Ports() const { return ports.Path(); }

  private:
    velt_sim::PortsFolder ports;
    std::vector<std::unique_ptr<mrz_sim::MrzReaderSim>> readers;
    bool ready = false;
};

}  // namespace mrz_test
