#pragma once
// Cuts what the reader sent into records, whatever pieces the reads deliver: a frame split
// across reads is one record, two frames in one read are two. A record ends
//   - after the first end bytes that follow its start, unless the next start bytes come
//     first: it then ends before them (a cut frame);
//   - at kMaxRecord bytes;
//   - after kQuietMs without new bytes (bytes without end bytes: bare lines, noise).
// A framing count of 0 cuts nothing by those bytes. An unfinished record waits for more.
#include <chrono>
#include <string>
#include <vector>

#include "mrz_zone.h"

namespace mrzline {

class FrameRecords {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxRecord = 1024;
    static constexpr int kQuietMs = 300;

    void SetFraming(const Framing& f) { framing = f; }
    // Bytes the reader sent, received at `now`.
    void Add(const char* bytes, size_t n, Clock::time_point now);
    // Every finished record, in order. With `flush` (the port is gone) the bytes left over
    // are records as well.
    std::vector<std::string> Take(Clock::time_point now, bool flush = false);
    // Bytes kept for the next pass.
    size_t Pending() const { return pending.size(); }
    void Clear() { pending.clear(); }

  private:
    // Length of the record at the front of `pending`, 0 when it is unfinished.
    size_t FinishedLength() const;
    size_t Find(const std::vector<uint8_t>& bytes, size_t from) const;

    Framing framing;
    std::string pending;
    Clock::time_point lastBytes{};
};

}  // namespace mrzline
