#pragma once
// Simulated readers for tests: a ports folder in which COM1 to COM39 all point nowhere
// except the readers' own, so a scan never touches a real port. VELT_PORTS names the folder
// while the bench lives.
#include <memory>
#include <string>
#include <vector>

#include "frame_reader_sim.h"
#include "pty_port.h"

namespace reader_test {

class ReaderBench {
  public:
    // The folder, and a first reader at `rate` on COM<com>.
    ReaderBench(frame_reader::Dialect dialect, int rate, int com);
    ~ReaderBench();
    ReaderBench(const ReaderBench&) = delete;
    ReaderBench& operator=(const ReaderBench&) = delete;

    // Another reader on COM<com>; nullptr when it could not start.
    frame_reader::FrameReaderSim* Add(frame_reader::Dialect dialect, int rate, int com);

    bool Started() const { return started; }
    // The first reader.
    frame_reader::FrameReaderSim& Sim() { return *readers.front(); }
    frame_reader::ReaderModel& Model() { return Sim().Model(); }
    const std::string& Ports() const { return ports.Path(); }

  private:
    velt_sim::PortsFolder ports;
    std::vector<std::unique_ptr<frame_reader::FrameReaderSim>> readers;
    bool started = false;
};

// Waits until the reader recorded a frame with this command after the first `from` frames.
bool WaitCommand(frame_reader::ReaderModel& model, int command, size_t from, int timeoutMs);
// Frames with this command (answered or not) among all recorded.
int CountCommand(const frame_reader::ReaderModel& model, int command);

}  // namespace reader_test
