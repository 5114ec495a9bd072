// velt-sim-lineola: writes the files that make umockdev-run play a made-up identity-card
// barcode scanner on /dev/hidraw0 (see README.md).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "reports.h"
#include "umockdev_files.h"

namespace {

using namespace lineola_sim;

// The default delay and the two id pairs are written out here, so they must change together with
// delayMs in main and the constants in umockdev_files.h.
const char kHelp[] =
    "usage: velt-sim-lineola COMMAND [options]\n"
    "\n"
    "Writes the files with which umockdev-run plays a made-up PDF-417 identity-card scanner\n"
    "(USB HID) on /dev/hidraw0, together with the device descriptions in sim/lineola/:\n"
    "\n"
    "  umockdev-run -d scanner.umockdev -i /dev/hidraw0=scanner.ioctl \\\n"
    "               -s /dev/hidraw0=card.script -- PROGRAM...\n"
    "\n"
    "Commands:\n"
    "  reports                         lists the made-up reports\n"
    "  script [--delay MS] [REPORT...] a script: the trigger the plug-in sends, then each\n"
    "                                  report MS milliseconds (default 200) after its\n"
    "                                  trigger. REPORT is a name from the list or\n"
    "                                  hex:<bytes>. No report: a scanner that never answers.\n"
    "  ioctl [--other-ids]             the ioctl file (report descriptor, bus and ids) of\n"
    "                                  scanner.umockdev (05E0:1900) or, with --other-ids,\n"
    "                                  of scanner-other-ids.umockdev (7A17:0417)\n"
    "\n"
    "Options: --out FILE writes to FILE instead of the standard output.\n";

// Reads two digits at a time, so "0201" gives the bytes 0x02 0x01. An empty text passes and gives
// an empty report. On failure bytes may hold the pairs read so far, so callers must drop it.
bool FromHex(const std::string& text, std::string& bytes) {
    if (text.size() % 2) return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char digits[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        long v = strtol(digits, &end, 16);
        // strtol stops at the first character it cannot use: for "4G" end points at the G, not at
        // the closing zero.
        if (*end) return false;
        bytes += static_cast<char>(v);
    }
    return true;
}

// Returns the exit status for main to pass on: 2 for a wrong call, while a failed write gives 1.
int Usage(const char* why) {
    fprintf(stderr, "velt-sim-lineola: %s (--help tells the usage)\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command");
    if (args[0] == "--help" || args[0] == "-h") {
        fputs(kHelp, stdout);
        return 0;
    }
    const std::string command = args[0];
    std::string out;
    int delayMs = 200;
    bool otherIds = false;
    std::vector<std::string> reports;
    // Arguments are read before the command is looked at, so a wrong one is refused whatever the
    // command. Reports keep the order given, and a name may be repeated.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Without a value after it, --out or --delay matches no branch and ends up as an unknown
        // option at the bottom.
        if (a == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (a == "--delay" && i + 1 < args.size()) {
            delayMs = atoi(args[++i].c_str());
            if (delayMs < 0) return Usage("the delay is negative");
        } else if (a == "--other-ids") {
            otherIds = true;
        } else if (a.rfind("hex:", 0) == 0) {
            std::string bytes;
            if (!FromHex(a.substr(4), bytes)) return Usage(("not hex: " + a).c_str());
            reports.push_back(bytes);
        } else if (const Report* r = FindReport(a)) {
            reports.push_back(r->bytes);
        } else {
            return Usage(("unknown report or option: " + a).c_str());
        }
    }

    // The whole text is made before any output is opened, so a wrong command leaves an existing
    // file untouched.
    std::string text;
    if (command == "reports") {
        // Names are padded to 18 columns: "card" gets 14 blanks. A name must not be longer than 18
        // characters, as the subtraction is unsigned and would wrap to a huge count.
        for (const Report& r : Reports())
            text += std::string(r.name) + std::string(18 - strlen(r.name), ' ') + r.about + "\n";
    } else if (command == "script") {
        text = ScriptText(reports, delayMs);
    } else if (command == "ioctl") {
        text = otherIds ? IoctlText("/dev/hidraw0", kOtherVendorId, kOtherProductId)
                        : IoctlText("/dev/hidraw0", kDefaultVendorId, kDefaultProductId);
    } else {
        return Usage(("unknown command: " + command).c_str());
    }

    if (out.empty()) {
        std::cout << text;
        return std::cout.good() ? 0 : 1;
    }
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing writes out what is still buffered, so a full disk may show only here. The test must
    // come after it, and it also catches a file that could not be opened.
    file.close();
    if (!file) {
        fprintf(stderr, "velt-sim-lineola: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
