/*
 * Keeps a mutex-guarded list of faults and hands out a copy of the first match in order of adding,
 * so one thread can add faults while another takes them.
 */
#include "fault_plan.h"

namespace ctlsim {

void FaultPlan::Add(const Fault& f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(f);
}

void FaultPlan::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

std::optional<Fault> FaultPlan::Take(FaultKind kind, int command, int frame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& f : m_faults) {
        if (f.kind != kind || f.times == 0) continue;
        // A command of 0 or above is matched by code alone, otherwise the frame number decides;
        // frame 0 never matches.
        bool match = command >= 0 ? f.command == command : frame > 0 && f.frame == frame;
        if (!match) continue;
        if (f.times > 0) --f.times;
        return f;
    }
    return std::nullopt;
}

std::optional<Fault> FaultPlan::TakeForCommand(FaultKind kind, uint16_t command) {
    return Take(kind, command, 0);
}

std::optional<Fault> FaultPlan::TakeForFrame(FaultKind kind, int frame) {
    return Take(kind, -1, frame);
}

}  // namespace ctlsim
