#pragma once
// Texts of the files umockdev-run replays for the made-up scanner on /dev/hidraw0.
//
// Script: one read as the plug-in makes it. A "w" of the exact trigger report (so a wrong
// trigger stalls the replay), then for each report an "r" of it after the delay, each
// later report after a trigger of its own, and a last "w" of the trigger. umockdev starts a
// script over when the device is closed while it waits for a write, so with the device
// opened for each read (as the plug-in does) every read replays the script from its start;
// the last "w" keeps the replay waiting instead of ending after the last report. A silent
// script (no report) has only the first "w": the scanner never answers.
//
// Ioctl file: what hidapi asks the device node when it opens it (the size and bytes of
// the report descriptor, and the bus type and ids).
#include <string>
#include <vector>

namespace lineola_sim {

// Made-up ids: the ones the plug-in looks for by default, and others.
constexpr unsigned kDefaultVendorId = 0x05E0;
constexpr unsigned kDefaultProductId = 0x1900;
constexpr unsigned kOtherVendorId = 0x7A17;
constexpr unsigned kOtherProductId = 0x0417;

// The trigger report the scanner waits for: 0x01 0x81 and fifteen 0x00.
std::string TriggerReport();

// Bytes as a script line holds them: bytes below 0x20 as "^" followed by the byte plus 64
// ("^@" for 0x00), "^" as "^`", every other byte as it is.
std::string ScriptData(const std::string& bytes);

std::string ScriptText(const std::vector<std::string>& reports, int delayMs);

// The report descriptor: one application collection on the bar-code scanner usage page,
// output report 1 (the trigger) and input report 2 (the barcode).
std::string ReportDescriptor();

std::string IoctlText(const std::string& device, unsigned vendorId, unsigned productId);

}  // namespace lineola_sim
