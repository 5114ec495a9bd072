#pragma once
// Faults the simulated controller plays, chosen by command code or by frame number.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ctlsim {

enum class FaultKind {
    AckStatus,       // the acknowledgement carries `value` as its status (2, 3, ...)
    NoAck,           // no acknowledgement, nothing else for that command
    NoResult,        // acknowledged, then silence
    DelayAck,        // `value` ms before the acknowledgement
    DelayResult,     // `value` ms before the first execution result
    ResultOverride,  // the first result is `value`; after a non-zero one no data follows
    BadChecksum,     // the frame goes out with a wrong checksum
    OtherMachineId,  // the frame goes out with machine id `value` (0: its own id + 1)
    ShortFrame,      // the frame goes out without its last byte
    Close,           // the connection is closed (orderly); a serial line is unplugged
    Reset,           // the connection is reset; a serial line is unplugged
};

// With `command` set, a fault acts on the answer to that command: frame faults on its
// acknowledgement, Close and Reset on receipt of it (before any answer). With `frame` set
// (1-based, counted from the start): BadChecksum, OtherMachineId and ShortFrame act on the
// n-th frame sent, Close and Reset follow the n-th frame received. `times` firings (-1:
// every time).
struct Fault {
    FaultKind kind = FaultKind::NoAck;
    int command = -1;
    int frame = 0;
    int value = 0;
    int times = -1;
};

class FaultPlan {
  public:
    void Add(const Fault& f);
    void Clear();
    // The first active fault of a kind for a command, or for the n-th frame (0: none); a
    // match uses up one firing.
    std::optional<Fault> TakeForCommand(FaultKind kind, uint16_t command);
    std::optional<Fault> TakeForFrame(FaultKind kind, int frame);

  private:
    std::optional<Fault> Take(FaultKind kind, int command, int frame);

    std::mutex m_mutex;
    std::vector<Fault> m_faults;
};

}  // namespace ctlsim
