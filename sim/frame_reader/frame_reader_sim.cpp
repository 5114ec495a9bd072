/*
 * Runs the reader model against a pty on one thread. Pump waits for host bytes, a wake-up or the
 * next due answer; TakeInput feeds the bytes to the model and queues its chunks with send times,
 * and SendDue writes them out. Other threads do not touch the port while that thread runs: they
 * post a request through Ask, which wakes Pump and blocks until it is handled. The mutex covers
 * the request and the status fields that callers read.
 */
#include "frame_reader_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace frame_reader {

using Clock = std::chrono::steady_clock;

FrameReaderSim::FrameReaderSim(Dialect dialect, int rate) : model(dialect, rate) {}

FrameReaderSim::~FrameReaderSim() {
    Stop();
    // The port belongs to the reader's thread, so it may be touched here only after Stop has
    // joined it.
    port.Unplug();
    Dangle();
}

void FrameReaderSim::RemoveLink() {
    Stop();
    port.Unplug();
    if (!portsDir.empty()) unlink((portsDir + "/COM" + std::to_string(comNumber)).c_str());
    // With the folder name cleared, Dangle does nothing, and the destructor does not put the
    // removed link back.
    portsDir.clear();
}

bool FrameReaderSim::Start(int n, const std::string& dir) {
    comNumber = n;
    portsDir = dir;
    if (!port.Plugged() || !port.Link(n, dir)) {
        std::lock_guard<std::mutex> g(mtx);
        error = port.Error();
        return false;
    }
    // Non-blocking on both ends: Pump drains the pipe until read fails, which would otherwise
    // hang, and a full pipe must not stall Ask.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::lock_guard<std::mutex> g(mtx);
        error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(mtx);
        slavePath = port.SlavePath();
    }
    thread = std::thread(&FrameReaderSim::Pump, this);
    return true;
}

void FrameReaderSim::Stop() {
    // Makes repeated calls harmless, as when RemoveLink or the destructor follows an explicit
    // Stop.
    if (!thread.joinable()) return;
    Ask(Request::Stop);
    thread.join();
    close(wake[0]);
    close(wake[1]);
    wake[0] = wake[1] = -1;
}

void FrameReaderSim::SetFrameHook(std::function<void(const RecordedFrame&)> hook) {
    std::lock_guard<std::mutex> g(mtx);
    frameHook = std::move(hook);
}

void FrameReaderSim::Unplug() {
    Ask(Request::Unplug);
}

bool FrameReaderSim::Replug() {
    Ask(Request::Replug);
    std::lock_guard<std::mutex> g(mtx);
    return replugged;
}

bool FrameReaderSim::Plugged() const {
    std::lock_guard<std::mutex> g(mtx);
    return plugged;
}

std::string FrameReaderSim::SlavePath() const {
    std::lock_guard<std::mutex> g(mtx);
    return slavePath;
}

std::string FrameReaderSim::Error() const {
    std::lock_guard<std::mutex> g(mtx);
    return error;
}

size_t FrameReaderSim::ChunksSent() const {
    std::lock_guard<std::mutex> g(mtx);
    return chunksSent;
}

bool FrameReaderSim::WaitChunksSent(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mtx);
    return changed.wait_for(l, timeout, [&] { return chunksSent >= n; });
}

// Must not be called from the reader's thread, and so not from the frame hook: it would wait for a
// request that only that thread can finish.
void FrameReaderSim::Ask(Request r) {
    std::unique_lock<std::mutex> l(mtx);
    if (!thread.joinable()) {
        l.unlock();
        HandleRequest(r);  // not started: nothing else uses the port
        return;
    }
    // One slot holds the request, so a second caller waits here until the first one's has been
    // handled.
    changed.wait(l, [&] { return request == Request::None; });
    request = r;
    const char byte = 1;
    if (write(wake[1], &byte, 1) < 0) {
        // The pipe holds a wake-up already.
    }
    changed.wait(l, [&] { return request == Request::None; });
}

void FrameReaderSim::Dangle() {
    // Without a link COM<n> would name /dev/ttyS<n-1>: a real port. It points nowhere instead.
    if (portsDir.empty()) return;
    const std::string link = portsDir + "/COM" + std::to_string(comNumber);
    // symlink fails if the name exists, so the old link has to go first.
    unlink(link.c_str());
    if (symlink((portsDir + "/unplugged").c_str(), link.c_str()) != 0) {
        // The folder is gone: nothing to point.
    }
}

void FrameReaderSim::HandleRequest(Request r) {
    if (r == Request::Unplug) {
        port.Unplug();
        Dangle();
        // Answers queued before the adapter was pulled must not come out after a replug.
        due.clear();
        std::lock_guard<std::mutex> g(mtx);
        plugged = false;
        slavePath.clear();
    } else if (r == Request::Replug) {
        due.clear();
        const bool ok = port.Replug();
        // The lock is taken only now: the port needs none on its own thread, while these fields
        // are read by others.
        std::lock_guard<std::mutex> g(mtx);
        replugged = ok;
        plugged = ok;
        slavePath = port.SlavePath();
        if (!ok) error = port.Error();
    }
}

LineSettings FrameReaderSim::Line() const {
    return port.Line();
}

void FrameReaderSim::TakeInput() {
    const std::string bytes = port.Read(std::chrono::milliseconds(0));
    if (bytes.empty()) return;
    const size_t before = model.FrameCount();
    const std::vector<Chunk> chunks = model.Input(bytes, Line());
    Clock::time_point at = Clock::now();
    for (const Chunk& c : chunks) {
        // Delays add up, as each counts from the chunk before: delays of 300 and 50 ms fall due
        // after 300 and 350 ms.
        at += std::chrono::milliseconds(c.delayMs);
        due.push_back({at, c.bytes});
    }
    // The hook is copied and called without the lock, so it can use getters such as SlavePath,
    // which take the same mutex.
    std::function<void(const RecordedFrame&)> hook;
    {
        std::lock_guard<std::mutex> g(mtx);
        hook = frameHook;
    }
    if (!hook) return;
    const std::vector<RecordedFrame> frames = model.Frames();
    for (size_t i = before; i < frames.size(); ++i) hook(frames[i]);
}

void FrameReaderSim::SendDue() {
    // Only the front is examined, so chunks leave in the order they were queued, even if a later
    // one has an earlier time.
    while (!due.empty() && due.front().at <= Clock::now()) {
        // A line set to another rate since would only see noise: nothing arrives.
        const LineSettings line = Line();
        if (line.rate == model.Rate() && line.eightN1)
            port.Write(due.front().bytes, std::chrono::milliseconds(1000));
        due.pop_front();
        std::lock_guard<std::mutex> g(mtx);
        ++chunksSent;
        changed.notify_all();
    }
}

void FrameReaderSim::Pump() {
    for (;;) {
        int timeout = -1;
        if (!due.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.front().at -
                                                                              Clock::now());
            // The cast drops the fraction, so 2.7 ms left becomes 2; adding 1 waits 3 ms and
            // avoids waking just before the chunk is due. With an empty queue the timeout stays -1
            // and poll waits for an event.
            timeout = left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
        }
        struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {port.Master(), POLLIN, 0}};
        // While unplugged there is no pty to watch, so only the wake-up pipe is polled.
        poll(fds, port.Plugged() ? 2 : 1, timeout);
        if (fds[0].revents & POLLIN) {
            char drain[16];
            while (read(wake[0], drain, sizeof drain) > 0) {
            }
            std::unique_lock<std::mutex> l(mtx);
            const Request r = request;
            // HandleRequest takes the mutex itself, so it has to be released first.
            l.unlock();
            if (r == Request::Stop) {
                l.lock();
                // Clearing the request releases the caller in Ask, which goes on to join this
                // thread. Chunks still queued are not sent.
                request = Request::None;
                changed.notify_all();
                return;
            }
            if (r != Request::None) {
                HandleRequest(r);
                l.lock();
                request = Request::None;
                changed.notify_all();
            }
        }
        if (port.Plugged()) TakeInput();
        SendDue();
    }
}

}  // namespace frame_reader
