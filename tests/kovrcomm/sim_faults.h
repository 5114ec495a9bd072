/*
 * Fills in faults for a test to add to the controller: OnCommand keys on a command and repeats
 * unless times is given, OnFrame strikes one numbered frame once.
 */
#pragma once
// Short builders of the simulated controller's faults.
#include "fault_plan.h"

namespace kovrtest {

inline ctlsim::Fault OnCommand(ctlsim::FaultKind kind, int command, int value = 0, int times = -1) {
    ctlsim::Fault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    f.times = times;
    return f;
}

inline ctlsim::Fault OnFrame(ctlsim::FaultKind kind, int frame, int value = 0) {
    ctlsim::Fault f;
    f.kind = kind;
    f.frame = frame;
    f.value = value;
    f.times = 1;
    return f;
}

}  // namespace kovrtest
