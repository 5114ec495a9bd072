#pragma once
// The service's events in the system log. An event is its id, its type and its insertion
// strings; the log identity is the service name.
#include <cstdint>
#include <string>
#include <vector>

// "event <id> <type>: <s1> <s2> <s3>" (type "information", "warning" or "error").
std::string FormatEventMessage(uint16_t type, uint32_t id, const std::vector<std::string>& strings);

// The syslog priority of an event type.
int EventPriority(uint16_t type);

// Writes the event to the journal (with the id as the field VELT_EVENT_ID) when journald
// runs, else through syslog under the identity (openlog must have been called).
void WriteSystemEvent(const char* identity, uint16_t type, uint32_t id,
                      const std::vector<std::string>& strings);
