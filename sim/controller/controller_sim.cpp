/*
 * Plays the device side of the frame protocol on one serving thread, one connection at a time.
 * Serve reads a command, ServeCommand consults the fault plan and the user table, and the answer
 * leaves through SendFrame. Stop, SetRefuse and Push change fields under m_mutex and write a byte
 * to the wake pipe; the serving thread acts on them in Control, which Wait runs when the pipe is
 * readable. m_current holds the connection's descriptor, and -1 makes reads and writes give up.
 */
#include "controller_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ctlsim {

using namespace kovr;

namespace {

std::string Hex(unsigned v) {
    char text[16];
    snprintf(text, sizeof text, "0x%x", v);
    return text;
}

}  // namespace

ControllerSim::ControllerSim(SimOptions options)
    : m_options(options), m_machineId(options.machineId) {
    // Both ends are non-blocking: Control drains the pipe until read fails, and a full pipe must
    // not block a caller. With -1 in both, StartTcp and StartPty refuse to start.
    if (pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
}

ControllerSim::~ControllerSim() {
    Stop();
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

// Also called from Control to resume listening. The port the kernel chose for port 0 is kept in
// m_port, so a reopened listener binds the same port again.
bool ControllerSim::Listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_port);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_listen = fd;
    return true;
}

bool ControllerSim::StartTcp(uint16_t port) {
    if (m_thread.joinable() || m_wake[0] < 0) return false;
    m_port = port;
    if (!Listen()) return false;
    m_stop = false;
    m_thread = std::thread(&ControllerSim::Run, this);
    return true;
}

void ControllerSim::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The flag alone would not end a poll without a timeout; the byte does. The listener is closed
    // only after the join, because the thread still polls and accepts on it.
    if (m_wake[1] >= 0) (void)!write(m_wake[1], "s", 1);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
}

bool ControllerSim::SetRefuse(bool refuse) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_refuseWanted = refuse;
    (void)!write(m_wake[1], "r", 1);
    // Control sets m_refusing on the serving thread. If Listen fails on resuming, m_refusing stays
    // true, and without a later success this returns false after 10 seconds.
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return m_refusing == refuse || m_stop;
    }) && m_refusing == refuse;
}

bool ControllerSim::StartPty() {
    if (m_thread.joinable() || m_wake[0] < 0) return false;
    m_pty = std::make_unique<velt_sim::PtyPort>();
    if (!m_pty->Plugged()) return false;
    m_serial = true;
    m_stop = false;
    {
        // The line is there from the start: bytes can be pushed before the thread runs.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = m_pty->Master();
        m_conn = 1;
    }
    m_thread = std::thread(&ControllerSim::Run, this);
    return true;
}

bool ControllerSim::PushCommand(uint16_t command, uint16_t param1, uint32_t param2) {
    Pushed p;
    p.bytes.resize(kCommandFrameSize);
    BuildCommandFrame(p.bytes.data(), m_machineId, command, param1, param2);
    p.line = ">cmd " + Hex(command) + " " + std::to_string(param1) + " " + std::to_string(param2);
    return Push(std::move(p));
}

bool ControllerSim::PushBytes(const std::vector<uint8_t>& bytes) {
    return Push({bytes, ">raw " + std::to_string(bytes.size())});
}

// Queues the bytes for the serving thread and waits up to 10 seconds for the queue to empty. That
// happens when Control takes it over to send, or when Run drops it as a connection ends.
bool ControllerSim::Push(Pushed p) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_current < 0) return false;
    m_pushed.push_back(std::move(p));
    (void)!write(m_wake[1], "p", 1);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_pushed.empty(); });
}

// Runs on the serving thread whenever the wake pipe is readable. False when stopping.
bool ControllerSim::Control(bool idle) {
    char drain[64];
    while (read(m_wake[0], drain, sizeof drain) > 0) {
    }
    std::deque<Pushed> pushed;
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop) {
            m_changed.notify_all();
            return false;
        }
        if (m_refuseWanted != m_refusing) {
            if (m_refuseWanted) {
                close(m_listen);
                m_listen = -1;
                m_refusing = true;
            } else if (Listen()) {
                m_refusing = false;
            }
        }
        // Swapped out so that sending runs without the mutex, which Record locks itself. During an
        // exchange (idle false) the queue of a live connection is left alone.
        if (idle || m_current < 0) pushed.swap(m_pushed);
        fd = m_current;
    }
    for (const Pushed& p : pushed) {
        if (fd < 0) break;
        // Pushed bytes are few: they go out whole or the connection is gone.
        if (Out(fd, p.bytes.data(), p.bytes.size()) == static_cast<ssize_t>(p.bytes.size()))
            Record(p.line, p.bytes.data(), p.bytes.size());
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
    return true;
}

// Works in rounds, so that an interrupted poll does not cut the wait short: the time left is
// computed anew from the fixed end. A negative timeoutMs waits without limit; 0 returns 0 without
// polling.
int ControllerSim::Wait(int fd, short events, int timeoutMs, bool idle, bool endOnControl) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Control may have emptied the pipe in an earlier wait, so later ones learn of the
            // stop from the flag.
            if (m_stop) return -1;
        }
        int left = -1;
        if (timeoutMs >= 0) {
            // Rounded up: 0.4 ms left becomes 1, where truncation to 0 would report the timeout
            // early.
            auto ms =
                std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (ms <= 0) return 0;
            left = static_cast<int>(ms);
        }
        pollfd p[2] = {{m_wake[0], POLLIN, 0}, {fd, events, 0}};
        int r = poll(p, fd >= 0 ? 2 : 1, left);
        if (r < 0 && errno != EINTR) return -1;
        if (r <= 0) continue;
        if (p[0].revents & POLLIN) {
            if (!Control(idle)) return -1;
            // Returned even if fd is ready too, because Control may just have closed that
            // descriptor.
            if (endOnControl) return 2;
        }
        if (fd >= 0 && p[1].revents) return 1;
    }
}

ssize_t ControllerSim::In(int fd, uint8_t* buffer, size_t n) {
    return m_serial ? read(fd, buffer, n) : recv(fd, buffer, n, 0);
}

ssize_t ControllerSim::Out(int fd, const uint8_t* data, size_t n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // by default ends the process.
    return m_serial ? write(fd, data, n) : send(fd, data, n, MSG_NOSIGNAL);
}

void ControllerSim::Run() {
    if (m_serial) {
        Serve(m_pty->Master());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_current = -1;
            m_pushed.clear();
            m_changed.notify_all();
        }
        // A serial line is served once. The thread then stays to handle control requests until
        // Stop makes Wait return -1.
        while (Wait(-1, 0, -1, true) >= 0) {
        }
        return;
    }
    for (;;) {
        int fd = AcceptNext();
        if (fd < 0) break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_current = fd;
            ++m_conn;
        }
        Record(" accept");
        Serve(fd);
        std::lock_guard<std::mutex> lock(m_mutex);
        // EndConnection may have closed the descriptor already and left -1. Pushes still queued
        // are dropped so that they do not reach the next connection.
        if (m_current >= 0) close(m_current);
        m_current = -1;
        m_pushed.clear();
        m_changed.notify_all();
    }
}

int ControllerSim::AcceptNext() {
    for (;;) {
        // A control request may close or reopen the listener: wait again on the new one.
        int r = Wait(m_listen, POLLIN, -1, true, true);
        if (r < 0) return -1;
        if (m_listen < 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
}

void ControllerSim::Serve(int fd) {
    bool session = m_serial;  // a serial line has no session
    size_t wakeBytes = 0;
    for (;;) {
        uint8_t frame[kCommandFrameSize];
        // The first byte is read alone: pushed frames may go out in the gap before it, and on a
        // serial line it may be a wake-up byte. Five 0xCC bytes before a frame leave one record, "
        // wake 5".
        if (!ReadExact(frame, 1, true)) return;
        if (m_serial && frame[0] == 0xCC) {
            ++wakeBytes;
            continue;
        }
        if (wakeBytes) Record(" wake " + std::to_string(wakeBytes));
        wakeBytes = 0;
        if (!ReadExact(frame + 1, sizeof frame - 1, false)) return;
        // Counts command and data frames, damaged ones included, from 1; AfterReceive matches
        // frame faults against it.
        ++m_received;
        CommandFields f;
        if (CheckCommandFrame(frame, sizeof frame, m_machineId, &f) != FrameCheck::Ok) {
            Record("<bad 16", frame, sizeof frame);
            // A damaged frame gets no answer, and its command code is not used, so only faults
            // chosen by frame number apply.
            if (!AfterReceive(-1)) return;
            continue;
        }
        Record("<cmd " + Hex(f.command) + " " + std::to_string(f.param1) + " " +
                   std::to_string(f.param2),
               frame, sizeof frame);
        if (!AfterReceive(f.command) || !ServeCommand(f, session)) return;
        (void)fd;
    }
}

// False means the connection cannot go on; true sends Serve to the next command, also after a
// refusal or a fault that keeps silent.
bool ControllerSim::ServeCommand(const CommandFields& f, bool& session) {
    const uint16_t cmd = f.command;
    if (m_faults.TakeForCommand(FaultKind::NoAck, cmd)) return true;
    // A pause cut short by a hang-up returns to Serve, whose next read notices it.
    if (auto d = m_faults.TakeForCommand(FaultKind::DelayAck, cmd); d && !Pause(d->value))
        return true;

    Answer a;
    if (cmd == kCmdOpenSession) {
        bool keyOk = f.param2 == m_options.key;
        // With a wrong key, Refuse leaves known false, so the acknowledgement refuses;
        // ResultMinus1 acknowledges and then sends -1. Without other faults, neither opens the
        // session.
        a.known = keyOk || m_options.wrongKey == WrongKey::ResultMinus1;
        a.result = keyOk ? 0 : -1;
    } else if (!session) {
        a.known = false;
    } else if (cmd == kCmdStartCom) {
        a.known = m_serial;  // acknowledged, nothing more
    } else {
        a = m_users.First(cmd, f.param1, f.param2);
    }
    uint16_t status = a.known ? kAckAccepted : kAckRefused;
    if (auto s = m_faults.TakeForCommand(FaultKind::AckStatus, cmd))
        status = static_cast<uint16_t>(s->value);
    if (!SendAck(status, cmd)) return false;
    if (status != kAckAccepted || !a.known || cmd == kCmdStartCom) return true;
    if (m_faults.TakeForCommand(FaultKind::NoResult, cmd)) return true;
    if (auto d = m_faults.TakeForCommand(FaultKind::DelayResult, cmd); d && !Pause(d->value))
        return true;
    if (auto o = m_faults.TakeForCommand(FaultKind::ResultOverride, cmd)) {
        a.result = static_cast<int16_t>(o->value);
        if (a.result != 0) {
            a.send.clear();
            a.receive = 0;
        }
    }
    if (!SendResult(a.result, a.value)) return false;
    // Set from the result actually sent, so an overridden one counts too. A failed repeat ends a
    // session that was open.
    if (cmd == kCmdOpenSession) session = a.result == 0;
    if (a.result != 0) return true;
    if (!a.send.empty() && !SendBlock(a.send)) return false;
    if (a.receive == 0) return true;
    std::vector<uint8_t> block;
    bool intact = true;
    if (!ReadBlock(a.receive, block, intact)) return false;
    SecondResult s = m_users.Second(cmd, block, intact);
    return SendResult(s.result, s.value);
}

bool ControllerSim::AfterReceive(int command) {
    for (bool reset : {false, true}) {
        FaultKind kind = reset ? FaultKind::Reset : FaultKind::Close;
        // A hit by frame number skips the lookup by command, which would use up a firing. Callers
        // raise m_received first.
        bool hit = m_faults.TakeForFrame(kind, m_received).has_value() ||
                   (command >= 0 &&
                    m_faults.TakeForCommand(kind, static_cast<uint16_t>(command)).has_value());
        if (hit) {
            EndConnection(reset, reset ? "reset" : "close");
            return false;
        }
    }
    return true;
}

void ControllerSim::EndConnection(bool reset, const char* why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_current < 0) return;
    if (m_serial) {
        // The cable pulled: the host's port reads a hang-up.
        m_pty->Unplug();
        why = "unplug";
    } else if (reset) {
        // A linger time of 0 makes close send a reset instead of an orderly end.
        linger l{1, 0};
        setsockopt(m_current, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
        shutdown(m_current, SHUT_WR);
    }
    if (!m_serial) close(m_current);
    m_current = -1;
    // Built by hand because Record would lock m_mutex, which is already held here.
    SimRecord r;
    r.conn = m_conn;
    r.line = std::string(" ") + why;
    m_records.push_back(r);
    m_changed.notify_all();
}

// True only when the whole time passed. 0 returns at once; a negative value waits until a hang-up
// or Stop.
bool ControllerSim::Pause(int ms) {
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fd = m_current;
    }
    // The pause ends early when the host hangs up; the next read then sees it.
    return Wait(fd, POLLRDHUP, ms, false) == 0;
}

// Reads first and waits only when nothing is there. On false, the buffer may be partly filled.
bool ControllerSim::ReadExact(uint8_t* buffer, size_t n, bool idle) {
    size_t got = 0;
    while (got < n) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fd = m_current;
        }
        if (fd < 0) return false;
        ssize_t r = In(fd, buffer + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            Record(" peer-closed");
            return false;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            // Pushed frames may go out only while no byte of the frame has arrived.
            if (Wait(fd, POLLIN, -1, idle && got == 0) < 0) return false;
        } else {
            Record(errno == ECONNRESET ? " peer-reset" : " peer-failed");
            return false;
        }
    }
    return true;
}

bool ControllerSim::WriteAll(const uint8_t* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fd = m_current;
        }
        if (fd < 0) return false;
        ssize_t r = Out(fd, data + sent, n - sent);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (Wait(fd, POLLOUT, -1, false) < 0) return false;
        } else {
            Record(errno == ECONNRESET ? " peer-reset" : " send-failed");
            return false;
        }
    }
    return true;
}

// The id is chosen before building, so the frame is built with it; then the last byte is changed,
// then cut off. The marks follow that order, as in ">ack 1 !id !sum".
template <class Build>
bool ControllerSim::SendFrame(const std::string& line, int command, Build build) {
    ++m_sent;
    // A fault by frame number goes before one by command. Only SendAck passes a command, so
    // results and data frames are spoiled by number alone. Pushed frames are not counted in
    // m_sent.
    auto fault = [&](FaultKind kind) {
        auto f = m_faults.TakeForFrame(kind, m_sent);
        if (!f && command >= 0) f = m_faults.TakeForCommand(kind, static_cast<uint16_t>(command));
        return f;
    };
    std::string text = line;
    uint16_t id = m_machineId;
    if (auto f = fault(FaultKind::OtherMachineId)) {
        id = static_cast<uint16_t>(f->value ? f->value : id + 1);
        text += " !id";
    }
    uint8_t frame[kMaxDataFrameSize];
    size_t n = build(frame, id);
    if (fault(FaultKind::BadChecksum)) {
        frame[n - 1] ^= 0x5A;
        text += " !sum";
    }
    if (fault(FaultKind::ShortFrame)) {
        --n;
        text += " !short";
    }
    // Recorded before the write, so the entry exists by the time the host can react to the frame.
    Record(">" + text, frame, n);
    return WriteAll(frame, n);
}

bool ControllerSim::SendAck(uint16_t status, uint16_t command) {
    return SendFrame("ack " + std::to_string(status), command, [&](uint8_t* out, uint16_t id) {
        BuildAckFrame(out, id, status);
        return kAckFrameSize;
    });
}

bool ControllerSim::SendResult(int16_t result, uint32_t value) {
    return SendFrame("res " + std::to_string(result) + " " + std::to_string(value), -1,
                     [&](uint8_t* out, uint16_t id) {
                         BuildResultFrame(out, id, result, value);
                         return kResultFrameSize;
                     });
}

bool ControllerSim::SendBlock(const std::vector<uint8_t>& block) {
    size_t done = 0;
    for (size_t i = 0, frames = DataFrameCount(block.size()); i < frames; ++i) {
        size_t chunk = DataFrameChunk(block.size(), i);
        bool ok = SendFrame("data " + std::to_string(chunk), -1, [&](uint8_t* out, uint16_t id) {
            return BuildDataFrame(out, id, block.data() + done, chunk);
        });
        if (!ok) return false;
        done += chunk;
    }
    return true;
}

// Frame sizes follow from n alone, so a damaged frame does not stop the reading: its bytes still
// go into block, intact turns false, and the next frame is read at its expected place.
bool ControllerSim::ReadBlock(size_t n, std::vector<uint8_t>& block, bool& intact) {
    block.clear();
    for (size_t i = 0, frames = DataFrameCount(n); i < frames; ++i) {
        size_t chunk = DataFrameChunk(n, i);
        uint8_t frame[kMaxDataFrameSize];
        if (!ReadExact(frame, chunk + kDataFrameOverhead, false)) return false;
        ++m_received;
        bool ok =
            CheckDataFrame(frame, chunk + kDataFrameOverhead, chunk, m_machineId) == FrameCheck::Ok;
        Record((ok ? "<data " : "<bad ") + std::to_string(ok ? chunk : chunk + kDataFrameOverhead),
               frame, chunk + kDataFrameOverhead);
        intact = intact && ok;
        block.insert(block.end(), frame + 4, frame + 4 + chunk);
        if (!AfterReceive(-1)) return false;
    }
    return true;
}

// Locks m_mutex, so callers must not hold it. Event lines begin with a space to set them off from
// the connection number: 2 and " accept" give "2 accept".
void ControllerSim::Record(const std::string& line, const uint8_t* bytes, size_t n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    SimRecord r;
    r.conn = m_conn;
    r.line = line;
    if (bytes) r.bytes.assign(bytes, bytes + n);
    m_records.push_back(std::move(r));
    m_changed.notify_all();
}

std::vector<SimRecord> ControllerSim::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<std::string> ControllerSim::Trace() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    for (const auto& r : m_records) lines.push_back(std::to_string(r.conn) + r.line);
    return lines;
}

// Searches the whole record, so a line recorded before the call matches at once; call ClearRecords
// first to wait for a new one.
bool ControllerSim::WaitForLine(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] {
        for (const auto& r : m_records)
            if (std::to_string(r.conn) + r.line == line) return true;
        return false;
    });
}

void ControllerSim::ClearRecords() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

}  // namespace ctlsim
