#include "card_reader_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ascii_reader {

namespace {

// How often a chunk that waits for the host to read looks at the host's input.
constexpr int kLookMs = 2;

}  // namespace

CardReaderSim::~CardReaderSim() {
    Stop();
}

bool CardReaderSim::Start(int comNumber, const std::string& portsDir) {
    if (!SerialCable::Start(comNumber, portsDir)) return false;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    stopping = false;
    thread = std::thread(&CardReaderSim::Pump, this);
    return true;
}

void CardReaderSim::Stop() {
    if (!thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(mtx);
        stopping = true;
    }
    Wake();
    thread.join();
    close(wake[0]);
    close(wake[1]);
    wake[0] = wake[1] = -1;
}

void CardReaderSim::RemoveLink() {
    Stop();
    SerialCable::RemoveLink();
}

void CardReaderSim::SetCommandHook(std::function<void(const Command&)> hook) {
    std::lock_guard<std::mutex> g(mtx);
    commandHook = std::move(hook);
}

void CardReaderSim::DropAnswers() {
    std::lock_guard<std::mutex> g(mtx);
    due.clear();
}

void CardReaderSim::Unplug() {
    DropAnswers();
    SerialCable::Unplug();
    Wake();
}

bool CardReaderSim::Replug() {
    DropAnswers();
    const bool ok = SerialCable::Replug();
    Wake();
    return ok;
}

void CardReaderSim::Wake() {
    const char byte = 1;
    if (wake[1] >= 0 && write(wake[1], &byte, 1) < 0) {
        // The pipe holds a wake-up already.
    }
}

int CardReaderSim::NextTimeout() const {
    if (due.empty()) return -1;
    if (due.front().afterTaken && due.front().at <= Clock::now()) return kLookMs;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due.front().at - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0;
}

void CardReaderSim::Pump() {
    for (;;) {
        int timeout;
        {
            std::lock_guard<std::mutex> g(mtx);
            if (stopping) return;
            timeout = NextTimeout();
        }
        // The master may be closed and replaced meanwhile: every change writes to the wake
        // pipe, and the pty is read and written only through the cable's lock.
        const int master = Master();
        struct pollfd fds[2] = {{wake[0], POLLIN, 0}, {master, POLLIN, 0}};
        poll(fds, master >= 0 ? 2 : 1, timeout);
        char drain[16];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        std::lock_guard<std::mutex> g(mtx);
        if (stopping) return;
        TakeInput();
        SendDue();
    }
}

void CardReaderSim::TakeInput() {
    const std::string bytes = Read();
    if (bytes.empty()) return;
    const size_t before = model.CommandCount();
    const std::vector<Chunk> answer = model.Input(bytes, Line());
    // A new command: the rest of an answer that waits for the host to read is never sent,
    // since it would join the new answer in the host's input.
    if (model.CommandCount() > before) {
        for (auto it = due.begin(); it != due.end();) it = it->afterTaken ? due.erase(it) : it + 1;
    }
    Clock::time_point at = Clock::now();
    for (const Chunk& c : answer) {
        at += std::chrono::milliseconds(c.delayMs);
        due.push_back({at, c.bytes, c.afterTaken});
    }
    if (!commandHook) return;
    const std::vector<Command> commands = model.Commands();
    for (size_t i = before; i < commands.size(); ++i) commandHook(commands[i]);
}

bool CardReaderSim::Taken() {
    const long unread = Unread();
    if (unread > 0) landed = true;
    return unread == 0 && landed;
}

void CardReaderSim::SendDue() {
    while (!due.empty() && due.front().at <= Clock::now()) {
        if (due.front().afterTaken && !Taken()) return;
        Write(due.front().bytes);
        landed = false;
        due.pop_front();
    }
}

}  // namespace ascii_reader
