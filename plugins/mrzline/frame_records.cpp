/*
 * Collects serial bytes in pending and cuts records off its front. Add stores bytes and their
 * arrival time, FinishedLength measures the first record, and Take removes records until the rest
 * must wait.
 */
#include "frame_records.h"

#include <algorithm>

namespace mrzline {

void FrameRecords::Add(const char* bytes, size_t n, Clock::time_point now) {
    if (n == 0) return;
    pending.append(bytes, n);
    lastBytes = now;
}

size_t FrameRecords::Find(const std::vector<uint8_t>& bytes, size_t from) const {
    // An empty pattern would match anywhere, so it is reported as not found.
    if (bytes.empty() || from > pending.size()) return std::string::npos;
    const std::string needle(bytes.begin(), bytes.end());
    return pending.find(needle, from);
}

size_t FrameRecords::FinishedLength() const {
    const size_t startCount = framing.start.size();
    const size_t endCount = framing.end.size();
    const bool opened = startCount > 0 && Find(framing.start, 0) == 0;
    const size_t body = opened ? startCount : 0;
    // The next frame's start bytes end this record before them.
    const size_t nextStart = Find(framing.start, std::max<size_t>(body, 1));
    const size_t end = Find(framing.end, body);
    size_t length = 0;
    // With one-byte markers, S A B E S has end 3 and nextStart 4, so length is 4. For S A B S the
    // end is absent and the record stops at 3.
    if (end != std::string::npos && (nextStart == std::string::npos || end + endCount <= nextStart))
        length = end + endCount;
    else if (nextStart != std::string::npos)
        length = nextStart;
    if (length > kMaxRecord || (length == 0 && pending.size() >= kMaxRecord)) length = kMaxRecord;
    return length;
}

std::vector<std::string> FrameRecords::Take(Clock::time_point now, bool flush) {
    std::vector<std::string> records;
    while (!pending.empty()) {
        size_t length = FinishedLength();
        if (length == 0) {
            // Silence counts from the last Add, so every new piece restarts the wait.
            const bool quiet = now - lastBytes >= std::chrono::milliseconds(kQuietMs);
            if (!flush && !quiet) break;
            length = std::min(pending.size(), kMaxRecord);
        }
        records.push_back(pending.substr(0, length));
        pending.erase(0, length);
    }
    return records;
}

}  // namespace mrzline
