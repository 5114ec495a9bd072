#pragma once
// A simulated controller on 127.0.0.1 and the loaded link library, reset for every test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "exchange.h"
#include "kovrcomm_loader.h"

namespace kovrtest {

constexpr uint32_t kKey = 1234;

class TcpLink : public ::testing::Test {
  protected:
    void SetUp() override { StartSim(); }
    void TearDown() override {
        link->EndX();
        if (sim) sim->Stop();
    }
    // A new controller (the old one stopped) and a link with machine id 1 and nothing open.
    void StartSim(ctlsim::SimOptions options = {kMachineId, kKey, ctlsim::WrongKey::Refuse}) {
        link->EndX();
        link->SetMachineIDX(1);
        if (sim) sim->Stop();
        sim = std::make_unique<ctlsim::ControllerSim>(options);
        ASSERT_TRUE(sim->StartTcp());
    }
    int Open(uint32_t key = kKey) { return link->StartUdpX(kLoopback, sim->Port(), key); }
    // For a test that makes no wait of the link run out: the library whose waits are at full
    // length, so that a busy machine cannot make the link give up or send again.
    const Kovrcomm& Unhurried() {
        link->EndX();
        link = &KovrUnhurried();
        return *link;
    }
    std::vector<std::string> Trace() const { return sim->Trace(); }
    // How many lines of the trace end with the text (e.g. " accept", "<cmd 0x1017 0 0").
    int Count(const std::string& tail) const { return CountLines(*sim, tail); }
    bool Has(const std::string& line) const {
        auto lines = Trace();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    static constexpr uint16_t kMachineId = 1;
    const Kovrcomm& k = Kovr();
    const Kovrcomm* link = &k;  // the library the test uses, ended between rows and at the end
    std::unique_ptr<ctlsim::ControllerSim> sim;
};

// The session opening as the simulator records it, on connection n.
inline std::vector<std::string> SessionLines(int n, uint32_t key = kKey) {
    std::string c = std::to_string(n);
    return {c + " accept", c + "<cmd 0x52 0 " + std::to_string(key), c + ">ack 1", c + ">res 0 0"};
}

}  // namespace kovrtest
