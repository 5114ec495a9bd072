#pragma once
// The fingerprint controller's four binary frames (command, acknowledgement, execution
// result, data): builders, the receiver's checks and the cutting of a big block into data
// frames. Multi-byte fields are little-endian and assembled byte by byte; the last two bytes
// of every frame carry a 16-bit sum of the bytes before them.
#include <cstddef>
#include <cstdint>

namespace kovr {

constexpr size_t kCommandFrameSize = 16;
constexpr size_t kAckFrameSize = 8;
constexpr size_t kResultFrameSize = 14;
constexpr size_t kDataFrameOverhead = 6;
constexpr size_t kMaxDataPayload = 1020;
constexpr size_t kMaxDataFrameSize = kMaxDataPayload + kDataFrameOverhead;

// Start bytes of each kind.
constexpr uint8_t kCommandStart[2] = {0x55, 0xAA};
constexpr uint8_t kAckStart[2] = {0xA5, 0x5A};
constexpr uint8_t kResultStart[2] = {0xAA, 0x55};
constexpr uint8_t kDataStart[2] = {0x5A, 0xA5};

// The fixed word of a command frame the host sends (bytes 0x79, 0x19).
constexpr uint16_t kCommandFixedWord = 0x1979;

// Commands the link sends by itself.
constexpr uint16_t kCmdStartCom = 0x51;
constexpr uint16_t kCmdOpenSession = 0x52;

// Acknowledgement statuses; any other counts as not accepted.
constexpr uint16_t kAckAccepted = 1;
constexpr uint16_t kAckRefused = 2;

// Outcome of the receiver's checks, in the order they are applied: the first failing one
// rejects the frame.
enum class FrameCheck { Ok, WrongLength, WrongStart, WrongMachineId, WrongChecksum };

struct CommandFields {
    uint16_t fixedWord = 0;  // not checked on receipt
    uint16_t command = 0;
    uint32_t param2 = 0;
    uint16_t param1 = 0;
};

struct ResultFields {
    uint16_t word = 0;  // not interpreted, only summed
    int16_t result = 0;
    uint32_t value = 0;
};

// Builders write the whole frame into out (which holds at least the frame's size).
void BuildCommandFrame(uint8_t* out, uint16_t machineId, uint16_t command, uint16_t param1,
                       uint32_t param2);
void BuildAckFrame(uint8_t* out, uint16_t machineId, uint16_t status);
void BuildResultFrame(uint8_t* out, uint16_t machineId, int16_t result, uint32_t value,
                      uint16_t word = 0);
// n at most kMaxDataPayload (the caller checks); returns the frame's size, n + 6.
size_t BuildDataFrame(uint8_t* out, uint16_t machineId, const uint8_t* payload, size_t n);

// Checks of a received frame of `size` bytes against the host's machine id. The outputs
// (may be null) are filled only when the frame passes.
FrameCheck CheckCommandFrame(const uint8_t* frame, size_t size, uint16_t machineId,
                             CommandFields* out);
FrameCheck CheckAckFrame(const uint8_t* frame, size_t size, uint16_t machineId, uint16_t* status);
FrameCheck CheckResultFrame(const uint8_t* frame, size_t size, uint16_t machineId,
                            ResultFields* out);
// `payload` is the agreed payload length; the payload itself starts at frame + 4.
FrameCheck CheckDataFrame(const uint8_t* frame, size_t size, size_t payload, uint16_t machineId);

// A block of `total` bytes travels as DataFrameCount(total) frames; frame i carries
// DataFrameChunk(total, i) bytes (1020 each, the last one the remainder). 0 bytes: no frame.
size_t DataFrameCount(size_t total);
size_t DataFrameChunk(size_t total, size_t index);

// Little-endian field access.
inline uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void WriteU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Plain sum of n bytes, modulo 65536.
uint16_t ByteSum(const uint8_t* p, size_t n);

}  // namespace kovr
