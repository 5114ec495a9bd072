#pragma once
// The controller exchanges as a caller strings them, and counts over the simulator's trace.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "controller_sim.h"
#include "kovrcomm_loader.h"

namespace kovrtest {

// Command (id in both parameters), acknowledgement, first result (its value through
// *value): the result, or -101 (command not accepted) or -102 (no result).
inline int Exec(const Kovrcomm& k, uint16_t command, uint16_t id, uint32_t* value = nullptr) {
    if (k.SendCommandX(command, id, id) != 1) return -101;
    short result = 0;
    uint32_t v = 0;
    if (k.RecExeResultX(&result, &v) != 1) return -102;
    if (value) *value = v;
    return result;
}

// A command whose data the host sends as big data after a first result of 0: the second
// result (its value through *value).
inline int ExecSending(const Kovrcomm& k, uint16_t command, uint16_t id,
                       const std::vector<uint8_t>& data, uint32_t* value) {
    int first = Exec(k, command, id);
    if (first != 0) return first;
    if (k.SendBigDataX(data.data(), static_cast<int>(data.size())) != 1) return -101;
    short result = 0;
    if (k.RecExeResultX(&result, value) != 1) return -102;
    return result;
}

// How many lines of the simulator's trace end with the text (e.g. " accept").
inline int CountLines(const ctlsim::ControllerSim& sim, const std::string& tail) {
    auto lines = sim.Trace();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

}  // namespace kovrtest
