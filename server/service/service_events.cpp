/*
 * Turns an event into one line of text and a syslog priority, then sends both to the journal where
 * that support is built in, or else to syslog.
 */
#include "service/service_events.h"

#include <syslog.h>

#ifdef VELT_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace {

const char* TypeName(uint16_t type) {
    switch (type) {
        case 1:
            return "error";
        case 2:
            return "warning";
        // An unknown type counts as information, here and in EventPriority alike.
        default:
            return "information";
    }
}

}  // namespace

int EventPriority(uint16_t type) {
    switch (type) {
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

std::string FormatEventMessage(uint16_t type, uint32_t id,
                               const std::vector<std::string>& strings) {
    // Type 1, id 103 and the string "velt" give "event 103 error: velt"; without strings the text
    // ends after the type.
    std::string text = "event " + std::to_string(id) + " " + TypeName(type);
    const char* separator = ": ";
    for (const std::string& s : strings) {
        text += separator;
        text += s;
        separator = " ";
    }
    return text;
}

void WriteSystemEvent(const char* identity, uint16_t type, uint32_t id,
                      const std::vector<std::string>& strings) {
    std::string message = FormatEventMessage(type, id, strings);
    int priority = EventPriority(type);
#ifdef VELT_HAVE_SYSTEMD
    // A negative result means the journal call failed, and the event then goes to syslog below.
    if (sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority,
                        "SYSLOG_IDENTIFIER=%s", identity, "VELT_EVENT_ID=%u", id,
                        "VELT_EVENT_TYPE=%s", TypeName(type), nullptr) >= 0) {
        return;
    }
#else
    (void)identity;
#endif
    // The fixed format keeps a percent sign in an insertion string from being read as a
    // conversion.
    syslog(priority, "%s", message.c_str());
}
