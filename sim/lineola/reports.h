#pragma once
// The barcode reports of a made-up identity-card scanner: what the scanner sends after the
// trigger when a card's PDF-417 barcode is read (made-up people), and edge reports.
#include <string>
#include <vector>

namespace lineola_sim {

struct Report {
    const char* name;
    const char* about;
    std::string bytes;
};

// Every report, in a fixed order.
const std::vector<Report>& Reports();
// The report of that name, or nullptr.
const Report* FindReport(const std::string& name);

}  // namespace lineola_sim
