/*
 * Runs simulated readers on COM numbers backed by a folder of links instead of real ports. The
 * constructor fills the folder with dangling links, names it in VELT_PORTS and only then starts
 * the first reader. Add puts more readers in the same folder, and the destructor stops them while
 * the folder member still exists.
 */
#include "reader_bench.h"

#include <stdlib.h>
#include <unistd.h>

namespace reader_test {

ReaderBench::ReaderBench(frame_reader::Dialect dialect, int rate, int com) {
    readers.push_back(std::make_unique<frame_reader::FrameReaderSim>(dialect, rate));
    if (ports.Path().empty()) return;
    for (int i = 1; i <= 39; ++i) {
        const std::string link = ports.Path() + "/COM" + std::to_string(i);
        // One failed link ends the set-up with started still false, so Add then returns nullptr
        // too.
        if (symlink((ports.Path() + "/absent").c_str(), link.c_str()) != 0) return;
    }
    setenv("VELT_PORTS", ports.Path().c_str(), 1);
    started = readers.front()->Start(com, ports.Path());
}

ReaderBench::~ReaderBench() {
    for (auto& r : readers) r->Stop();
    unsetenv("VELT_PORTS");
}

frame_reader::FrameReaderSim* ReaderBench::Add(frame_reader::Dialect dialect, int rate, int com) {
    readers.push_back(std::make_unique<frame_reader::FrameReaderSim>(dialect, rate));
    // A reader that fails to start stays in the list, so the destructor calls Stop on it as well.
    return started && readers.back()->Start(com, ports.Path()) ? readers.back().get() : nullptr;
}

bool WaitCommand(frame_reader::ReaderModel& model, int command, size_t from, int timeoutMs) {
    return model.WaitForFrame(
        from, std::chrono::milliseconds(timeoutMs),
        [command](const frame_reader::RecordedFrame& f) { return f.command == command; });
}

int CountCommand(const frame_reader::ReaderModel& model, int command) {
    int n = 0;
    for (const auto& f : model.Frames())
        if (f.command == command) ++n;
    return n;
}

}  // namespace reader_test
