#pragma once
// A simulated serial RFID reader behind a COM link: the reader model of reader_model.h on
// a pty (velt_sim::PtyPort), answered on a thread of its own, each answer sent after its
// delay and only while the host's line is still 8N1 at the reader's rate.
//
//   velt_sim::PortsFolder ports;
//   frame_reader::FrameReaderSim reader(frame_reader::Dialect::Transpo, 19200);
//   reader.Start(3, ports.Path());          // COM3 of the folder -> the reader
//   reader.Model().SetBlock(0, {...});      // the tag
//   reader.Unplug(); reader.Replug();       // the adapter pulled and put back
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pty_port.h"
#include "reader_model.h"

namespace frame_reader {

class FrameReaderSim {
  public:
    FrameReaderSim(Dialect dialect, int rate);
    // Stops; COM<n> keeps pointing nowhere.
    ~FrameReaderSim();
    FrameReaderSim(const FrameReaderSim&) = delete;
    FrameReaderSim& operator=(const FrameReaderSim&) = delete;

    // Points COM<n> of the ports folder at the reader and starts answering. False (with
    // Error()) when the pty or the link cannot be made.
    bool Start(int comNumber, const std::string& portsDir);
    void Stop();
    // Stops and removes COM<n> from the folder.
    void RemoveLink();

    ReaderModel& Model() { return model; }
    // Called on the reader's thread with each frame it recorded.
    void SetFrameHook(std::function<void(const RecordedFrame&)> hook);

    // The adapter pulled: the pty closes (the host's open port reads a hang-up), answers
    // not sent yet are lost and COM<n> points nowhere (never at a real port).
    void Unplug();
    // The adapter put back: a new pty behind the same COM<n>.
    bool Replug();
    bool Plugged() const;
    std::string SlavePath() const;
    std::string Error() const;

    // Answers (chunks) written to the line so far, and a wait for their count.
    size_t ChunksSent() const;
    bool WaitChunksSent(size_t n, std::chrono::milliseconds timeout) const;

  private:
    enum class Request { None, Unplug, Replug, Stop };
    struct Due {
        std::chrono::steady_clock::time_point at;
        std::string bytes;
    };

    void Pump();
    // Runs a request on the reader's thread and waits for it.
    void Ask(Request request);
    void HandleRequest(Request request);
    void TakeInput();
    void SendDue();
    LineSettings Line() const;
    void Dangle();

    ReaderModel model;
    velt_sim::PtyPort port;  // the reader's thread only, once started
    int comNumber = 0;
    std::string portsDir;

    mutable std::mutex mtx;
    mutable std::condition_variable changed;
    Request request = Request::None;
    bool replugged = false;
    bool plugged = true;
    std::string slavePath;
    std::string error;
    size_t chunksSent = 0;
    std::function<void(const RecordedFrame&)> frameHook;

    std::deque<Due> due;  // the reader's thread only
    int wake[2] = {-1, -1};
    std::thread thread;
};

}  // namespace frame_reader
