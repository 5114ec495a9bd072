#pragma once
// Simulated ASCII readers for tests: a ports folder in which COM1 to COM99 all point
// nowhere except the simulators' own, so a device never opens a real port. VELT_PORTS names
// the folder while the bench lives.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "card_reader_sim.h"
#include "pty_port.h"
#include "tag_emitter.h"

namespace ascii_test {

class AsciiBench {
  public:
    AsciiBench();
    ~AsciiBench();
    AsciiBench(const AsciiBench&) = delete;
    AsciiBench& operator=(const AsciiBench&) = delete;

    bool Ready() const { return ready; }
    const std::string& Ports() const { return ports.Path(); }
    // The link COM<n> of the folder (its path).
    std::string Link(int com) const;

    // A card reader or a tag emitter on COM<com>; nullptr when it could not start.
    ascii_reader::CardReaderSim* AddCardReader(int com);
    ascii_reader::TagEmitter* AddTagEmitter(int com);

  private:
    velt_sim::PortsFolder ports;
    std::vector<std::unique_ptr<ascii_reader::CardReaderSim>> readers;
    std::vector<std::unique_ptr<ascii_reader::TagEmitter>> emitters;
    bool ready = false;
};

// Paths of the terminals this process holds open (from /proc/self/fd).
std::vector<std::string> OpenTerminals();

// Checks the condition every 20 ms until it holds or the time has passed.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait);

}  // namespace ascii_test
