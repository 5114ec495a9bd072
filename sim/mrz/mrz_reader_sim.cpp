/*
 * Writes MRZ frames to the master side of a pseudo-terminal and keeps a COM link in the ports
 * folder pointing at it. A document becomes bytes through FrameOf and leaves through Send in one
 * write, while SendSplit paces its pieces with WaitTaken, which polls the unread count. Start has
 * to come first, because the link functions use the folder and number it stores.
 */
#include "mrz_reader_sim.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace mrz_sim {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes written to the master reach the slave's input queue a moment later; when the queue
// never shows them within this time, the plug-in took them at once.
constexpr std::chrono::milliseconds kLanding(100);
constexpr std::chrono::milliseconds kLook(2);

}  // namespace

bool MrzReaderSim::Start(int n, const std::string& dir) {
    comNumber = n;
    portsDir = dir;
    return port.Link(n, dir);
}

std::string MrzReaderSim::LinkPath() const {
    return portsDir + "/COM" + std::to_string(comNumber);
}

void MrzReaderSim::Unplug() {
    port.Unplug();
    if (portsDir.empty()) return;
    unlink(LinkPath().c_str());
    // The old link is removed first because symlink fails when the name already exists.
    if (symlink((portsDir + "/unplugged").c_str(), LinkPath().c_str()) != 0) {
        // The folder is gone: nothing to point.
    }
}

void MrzReaderSim::RemoveLink() {
    port.Unplug();
    if (!portsDir.empty()) unlink(LinkPath().c_str());
}

std::string MrzReaderSim::FrameOf(const Document& document) const {
    return Frame(ZoneLines(document), output);
}

bool MrzReaderSim::Present(const Document& document) {
    return Send(FrameOf(document));
}

bool MrzReaderSim::Send(const std::string& bytes) {
    if (silent) return true;
    return port.Write(bytes);
}

bool MrzReaderSim::WaitTaken(Ms timeout) {
    const auto start = Clock::now();
    bool landed = false;
    while (Clock::now() - start < timeout) {
        const long waiting = port.InputWaiting();
        if (waiting < 0) return false;
        if (waiting > 0) landed = true;
        // Zero counts as read once bytes were seen waiting; otherwise only after kLanding, as they
        // may still be on their way.
        if (waiting == 0 && (landed || Clock::now() - start >= kLanding)) return true;
        std::this_thread::sleep_for(kLook);
    }
    return false;
}

bool MrzReaderSim::SendSplit(const std::string& bytes, const std::vector<size_t>& cuts, Ms pause) {
    if (silent) return true;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        // Cuts are clamped so that pieces never overlap or pass the end. With 50 bytes, cuts 10
        // and 40 give 0-10, 10-40 and 40-50; a cut of 5 after 10 becomes 10 and is skipped as
        // empty.
        end = std::min(std::max(end, from), bytes.size());
        if (end == from) continue;
        if (from > 0) {
            if (!WaitTaken(std::chrono::seconds(10))) return false;
            std::this_thread::sleep_for(pause);
        }
        if (!port.Write(bytes.substr(from, end - from))) return false;
        from = end;
    }
    return true;
}

}  // namespace mrz_sim
