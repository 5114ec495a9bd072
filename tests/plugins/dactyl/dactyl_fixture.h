#pragma once
// The built Dactyl plug-in on the stand-in sensor library, loaded the way the server loads
// it, against a recording host, with a simulated controller on 127.0.0.1 in the test
// process. The stand-in is steered through its command export (reset before every test).
#include <memory>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "fingerprint_fixture.h"

namespace dactyl_test {

using fingerprint_test::Arg;
using fingerprint_test::BinArg;
using fingerprint_test::Names;
using fingerprint_test::Response;
using fingerprint_test::TextArg;
using fingerprint_test::Value;

constexpr int kKey = 7;

class DactylTest : public fingerprint_test::FingerprintTest {
  protected:
    // A fifth of the time: the controller link's waits (6 s for a TCP frame) stay far above
    // what a busy machine takes for an exchange; the one lost result waits them out.
    DactylTest() : FingerprintTest("dactyl", 0.2) {}
    void SetUp() override;
    void TearDown() override;

    // A device talking to the simulated controller (settings of the next device first).
    DLLDriver* StartDactyl(int reintentos = 1, bool waitReady = true);
    // The string settings of the next device started.
    void NextSetting(const std::string& key, const std::string& value);
    // One command to the stand-in; the answer (expected to begin with "OK").
    std::string Sim(const std::string& line);
    long SimNumber(const std::string& line);
    // The commands the controller received, in order.
    std::vector<int> Commands() const;
    // The data bytes received after the last command of this code.
    std::string DataAfter(int command) const;

    std::unique_ptr<ctlsim::ControllerSim> controller;
    int started = 0;
};

}  // namespace dactyl_test
