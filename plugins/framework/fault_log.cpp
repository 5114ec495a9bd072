/*
 * Compares each fault only with the one before it, so two alternating faults are both written
 * every time.
 */
#include "fault_log.h"

std::string FaultLog::Note(const std::string& text, Clock::time_point now) {
    if (count == 0 || text != last) {
        last = text;
        count = 1;
        lastWritten = now;
        return text;
    }
    ++count;
    if (now - lastWritten < std::chrono::seconds(1)) return "";
    lastWritten = now;
    return text + " (" + std::to_string(count) + " times)";
}
