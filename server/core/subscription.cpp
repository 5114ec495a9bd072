// Event subscriptions: the mode and the set of event names one client follows on a device.
#include "core/subscription.h"

#include <cstring>
#include <vector>

#include "velt/errcode.h"

namespace {

// Splits at every comma, in order; no trimming, and an empty piece is a name too.
std::vector<std::string> SplitEvents(const char* events) {
    std::vector<std::string> pieces;
    const char* start = events;
    for (const char* c = events;; ++c) {
        if (*c == ',' || *c == '\0') {
            pieces.emplace_back(start, c);
            if (*c == '\0') break;
            start = c + 1;
        }
    }
    return pieces;
}

bool IsEmpty(const char* events) {
    return !events || !*events;
}

}  // namespace

void Subscripcion::Register(const char* events) {
    if (IsEmpty(events)) {
        mode = ALL;
        return;
    }
    std::vector<std::string> pieces = SplitEvents(events);
    // What the names would add: every piece up to the first one held already (or repeated),
    // where the Register stops.
    size_t added = 0, addedBytes = 0;
    std::set<std::string> seen;
    for (const std::string& name : pieces) {
        if (names.count(name) || !seen.insert(name).second) break;
        ++added;
        addedBytes += name.size();
    }
    if (names.size() + added > kMaxEventNames || nameBytes + addedBytes > kMaxEventNameBytes)
        throw ERR_OPERATION_FAILURE;
    for (const std::string& name : pieces) {
        if (!names.insert(name).second) throw ERR_EVENT_ALREADY_REGISTERED;
        nameBytes += name.size();
    }
    if (mode == NONE) mode = LISTED;
}

void Subscripcion::Unregister(const char* events) {
    if (IsEmpty(events)) {
        mode = NONE;
        return;
    }
    for (const std::string& name : SplitEvents(events)) {
        if (names.erase(name) == 0) throw ERR_EVENT_NOT_REGISTERED;
        nameBytes -= name.size();
    }
}

bool Subscripcion::IsRegistered(const char* event) const {
    switch (mode) {
        case ALL:
            return true;
        case LISTED:
            return event && names.count(event) > 0;
        default:
            return false;
    }
}
