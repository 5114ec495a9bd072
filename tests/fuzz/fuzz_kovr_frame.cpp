// The controller frames: the receiver's checks on any bytes agree with the rules written out
// plainly here (in their order), a frame that passes gives back its fields, and big data is
// always cut into whole frames of at most 1020 bytes.
//
// Input: the host's machine id (2 bytes, little-endian), then the received bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kovr_frame.h"

using namespace kovr;

namespace {

// abort makes the fuzzer keep the input as a failure, and unlike assert it also works in builds
// that define NDEBUG.
void Check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "frame check failed: %s\n", what);
    abort();
}

// The low byte comes first: 0x34 0x12 gives 52 + 256 * 18 = 4660, which is 0x1234.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] + 256 * p[1]);
}

// The first broken rule decides, so a frame with both a wrong start and a wrong id is WrongStart.
// The length has to be first, as the later rules read bytes that a short input does not have.
FrameCheck Expected(const uint8_t* f, size_t size, size_t want, uint8_t s0, uint8_t s1, uint16_t id,
                    bool ackSum) {
    if (size != want) return FrameCheck::WrongLength;
    if (f[0] != s0 || f[1] != s1) return FrameCheck::WrongStart;
    if (Le16(f + 2) != id) return FrameCheck::WrongMachineId;
    unsigned sum = 0;
    if (ackSum) {
        // An acknowledgement adds its status as one 16-bit word, not as two bytes. For A5 5A 01 00
        // and status 0x0102 the sum is 256 + 258 = 514, where single bytes would give 259.
        sum = f[0] + f[1] + f[2] + f[3] + Le16(f + 4);
    } else {
        // Stops before the last two bytes, which hold the checksum itself.
        for (size_t i = 0; i + 2 < size; ++i) sum += f[i];
    }
    return Le16(f + size - 2) == (sum & 0xFFFF) ? FrameCheck::Ok : FrameCheck::WrongChecksum;
}

}  // namespace

// The same bytes go to every checker, so each input tests all kinds of frame, including how they
// reject one another's.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t id = Le16(data);
    const uint8_t* f = data + 2;
    const size_t n = size - 2;

    CommandFields c;
    FrameCheck got = CheckCommandFrame(f, n, id, &c);
    Check(got == Expected(f, n, 16, 0x55, 0xAA, id, false), "command");
    if (got == FrameCheck::Ok) {
        Check(c.fixedWord == Le16(f + 4) && c.command == Le16(f + 6) &&
                  c.param2 == (Le16(f + 8) | static_cast<uint32_t>(Le16(f + 10)) << 16) &&
                  c.param1 == Le16(f + 12),
              "command fields");
        uint8_t again[kCommandFrameSize];
        BuildCommandFrame(again, id, c.command, c.param1, c.param2);
        // BuildCommandFrame takes no fixed word, so only a frame that carries the usual one can be
        // rebuilt byte for byte; the check accepts others too.
        if (c.fixedWord == kCommandFixedWord)
            for (size_t i = 0; i < sizeof again; ++i) Check(again[i] == f[i], "command rebuilt");
    }

    uint16_t status = 0;
    got = CheckAckFrame(f, n, id, &status);
    Check(got == Expected(f, n, 8, 0xA5, 0x5A, id, true), "ack");
    if (got == FrameCheck::Ok) {
        uint8_t again[kAckFrameSize];
        BuildAckFrame(again, id, status);
        for (size_t i = 0; i < sizeof again; ++i) Check(again[i] == f[i], "ack rebuilt");
    }

    ResultFields r;
    got = CheckResultFrame(f, n, id, &r);
    Check(got == Expected(f, n, 14, 0xAA, 0x55, id, false), "result");
    if (got == FrameCheck::Ok) {
        uint8_t again[kResultFrameSize];
        BuildResultFrame(again, id, r.result, r.value, r.word);
        for (size_t i = 0; i < sizeof again; ++i) Check(again[i] == f[i], "result rebuilt");
    }

    // Without this guard the subtraction below would wrap to a huge payload for short inputs.
    if (n >= kDataFrameOverhead) {
        const size_t payload = n - kDataFrameOverhead;
        got = CheckDataFrame(f, n, payload, id);
        // The wanted length is the actual one here, so this call tests the other rules; the next
        // one asks for a byte more to test the length.
        Check(got == Expected(f, n, n, 0x5A, 0xA5, id, false), "data");
        Check(CheckDataFrame(f, n, payload + 1, id) == FrameCheck::WrongLength, "data length");
        if (got == FrameCheck::Ok && payload <= kMaxDataPayload) {
            std::vector<uint8_t> again(n);
            Check(BuildDataFrame(again.data(), id, f + 4, payload) == n, "data size");
            for (size_t i = 0; i < n; ++i) Check(again[i] == f[i], "data rebuilt");
        }
    }

    // The bytes as a block size: whole frames, in order, adding up.
    const size_t total = n >= 3 ? (f[0] | f[1] << 8 | f[2] << 16) : n;
    // For a total of 0 there must be no frames at all, because every counted chunk has to be
    // larger than 0.
    size_t sum = 0;
    const size_t frames = DataFrameCount(total);
    for (size_t i = 0; i < frames; ++i) {
        size_t chunk = DataFrameChunk(total, i);
        Check(chunk > 0 && chunk <= kMaxDataPayload, "chunk size");
        Check(i + 1 == frames || chunk == kMaxDataPayload, "only the last chunk is short");
        sum += chunk;
    }
    // Asking for the chunk after the last must give 0, so a sender can also stop at the first
    // empty chunk.
    Check(sum == total && DataFrameChunk(total, frames) == 0, "chunks add up");
    return 0;
}
