/*
 * Builds and checks frames in buffers the caller owns, with no state and no input or output. A
 * builder writes the 4-byte header, then the fields, and the checksum last, because ByteSum reads
 * the bytes already in place; only the acknowledgement's sum is worked out from the values
 * instead. A checker stops at the first failure and hands out fields only after the checksum has
 * matched.
 */
#include "kovr_frame.h"

namespace kovr {

namespace {

void WriteHeader(uint8_t* out, const uint8_t start[2], uint16_t machineId) {
    out[0] = start[0];
    out[1] = start[1];
    WriteU16(out + 2, machineId);
}

// Checks 1 to 3 (length, start bytes, machine id) common to every kind.
FrameCheck CheckHeader(const uint8_t* frame, size_t size, size_t expected, const uint8_t start[2],
                       uint16_t machineId) {
    // Must come first: an exact size match is what keeps the fixed offsets read here and in the
    // callers inside the frame.
    if (size != expected) return FrameCheck::WrongLength;
    if (frame[0] != start[0] || frame[1] != start[1]) return FrameCheck::WrongStart;
    if (ReadU16(frame + 2) != machineId) return FrameCheck::WrongMachineId;
    return FrameCheck::Ok;
}

// Check 4 for the frames whose checksum is the sum of every byte before it.
FrameCheck CheckTrailingSum(const uint8_t* frame, size_t size) {
    return ReadU16(frame + size - 2) == ByteSum(frame, size - 2) ? FrameCheck::Ok
                                                                 : FrameCheck::WrongChecksum;
}

// The acknowledgement's sum adds the status as one 16-bit number. It is computed unsigned
// and compared as 16 bits, so no status can overflow it.
uint16_t AckSum(uint16_t machineId, uint16_t status) {
    // Status 0x0100 adds 256 here, where a byte sum would add 1: with machine id 1 the result is
    // 255 + 1 + 256 = 512, not 257. For that reason ByteSum cannot replace this function.
    uint32_t sum = kAckStart[0] + kAckStart[1] + (machineId & 0xFFu) + (machineId >> 8) + status;
    return static_cast<uint16_t>(sum);
}

}  // namespace

uint16_t ByteSum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    // Cutting to 16 bits is right for any n, since even a wrap of the 32-bit sum drops a multiple
    // of 65536.
    return static_cast<uint16_t>(sum);
}

void BuildCommandFrame(uint8_t* out, uint16_t machineId, uint16_t command, uint16_t param1,
                       uint32_t param2) {
    WriteHeader(out, kCommandStart, machineId);
    WriteU16(out + 4, kCommandFixedWord);
    WriteU16(out + 6, command);
    // On the wire param2 precedes param1, the reverse of the argument order; CheckCommandFrame
    // reads the same offsets.
    WriteU32(out + 8, param2);
    WriteU16(out + 12, param1);
    // Machine id 1, command 0x52 and zero parameters sum to 255 + 1 + 146 + 82 = 484, stored as
    // bytes 0xE4, 0x01.
    WriteU16(out + 14, ByteSum(out, 14));
}

void BuildAckFrame(uint8_t* out, uint16_t machineId, uint16_t status) {
    WriteHeader(out, kAckStart, machineId);
    WriteU16(out + 4, status);
    WriteU16(out + 6, AckSum(machineId, status));
}

void BuildResultFrame(uint8_t* out, uint16_t machineId, int16_t result, uint32_t value,
                      uint16_t word) {
    WriteHeader(out, kResultStart, machineId);
    WriteU16(out + 4, word);
    // A negative result travels as its 16-bit pattern, -1 as 0xFFFF, and CheckResultFrame casts it
    // back.
    WriteU16(out + 6, static_cast<uint16_t>(result));
    WriteU32(out + 8, value);
    WriteU16(out + 12, ByteSum(out, 12));
}

size_t BuildDataFrame(uint8_t* out, uint16_t machineId, const uint8_t* payload, size_t n) {
    WriteHeader(out, kDataStart, machineId);
    for (size_t i = 0; i < n; ++i) out[4 + i] = payload[i];
    // The sum's place moves with the payload: for n = 3 it covers bytes 0 to 6, sits at offset 7,
    // and the frame is 9 bytes long.
    WriteU16(out + 4 + n, ByteSum(out, 4 + n));
    return n + kDataFrameOverhead;
}

FrameCheck CheckCommandFrame(const uint8_t* frame, size_t size, uint16_t machineId,
                             CommandFields* out) {
    FrameCheck c = CheckHeader(frame, size, kCommandFrameSize, kCommandStart, machineId);
    if (c == FrameCheck::Ok) c = CheckTrailingSum(frame, size);
    if (c == FrameCheck::Ok && out) {
        out->fixedWord = ReadU16(frame + 4);
        out->command = ReadU16(frame + 6);
        out->param2 = ReadU32(frame + 8);
        out->param1 = ReadU16(frame + 12);
    }
    return c;
}

FrameCheck CheckAckFrame(const uint8_t* frame, size_t size, uint16_t machineId, uint16_t* status) {
    FrameCheck c = CheckHeader(frame, size, kAckFrameSize, kAckStart, machineId);
    if (c != FrameCheck::Ok) return c;
    // The status is needed to compute the sum, so it is read before it is verified and passed on
    // only after the match.
    uint16_t st = ReadU16(frame + 4);
    if (ReadU16(frame + 6) != AckSum(machineId, st)) return FrameCheck::WrongChecksum;
    if (status) *status = st;
    return FrameCheck::Ok;
}

FrameCheck CheckResultFrame(const uint8_t* frame, size_t size, uint16_t machineId,
                            ResultFields* out) {
    FrameCheck c = CheckHeader(frame, size, kResultFrameSize, kResultStart, machineId);
    if (c == FrameCheck::Ok) c = CheckTrailingSum(frame, size);
    if (c == FrameCheck::Ok && out) {
        out->word = ReadU16(frame + 4);
        out->result = static_cast<int16_t>(ReadU16(frame + 6));
        out->value = ReadU32(frame + 8);
    }
    return c;
}

FrameCheck CheckDataFrame(const uint8_t* frame, size_t size, size_t payload, uint16_t machineId) {
    // The size must fit the agreed payload exactly: for 1020 bytes only a 1026-byte frame passes,
    // and an otherwise valid shorter one is WrongLength.
    FrameCheck c = CheckHeader(frame, size, payload + kDataFrameOverhead, kDataStart, machineId);
    return c == FrameCheck::Ok ? CheckTrailingSum(frame, size) : c;
}

size_t DataFrameCount(size_t total) {
    // Division rounded up: 2500 bytes give 3519 / 1020 = 3 frames, and 0 bytes give 1019 / 1020 =
    // 0.
    return (total + kMaxDataPayload - 1) / kMaxDataPayload;
}

size_t DataFrameChunk(size_t total, size_t index) {
    size_t done = index * kMaxDataPayload;
    // Keeps the unsigned subtraction below from wrapping. For 2500 bytes, indexes 0 to 2 give
    // 1020, 1020 and 460, and index 3 gives 0.
    if (done >= total) return 0;
    size_t left = total - done;
    return left < kMaxDataPayload ? left : kMaxDataPayload;
}

}  // namespace kovr
