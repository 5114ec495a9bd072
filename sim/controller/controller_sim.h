#pragma once
// A simulated fingerprint controller on its own thread. Over TCP it listens on 127.0.0.1 and
// each connection opens with a session; on a serial line it talks on the master side of a
// pty, answers the start handshake and skips wake-up bytes. It speaks the controller's
// frames (the command set of UserTable, data blocks), plays the faults of its FaultPlan and
// records every frame both ways, with closes and resets, numbered by connection (the pty
// is connection 1).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_plan.h"
#include "kovr_frame.h"
#include "pty_port.h"
#include "user_table.h"

namespace ctlsim {

// How a connection that opens its session with the wrong key is answered.
enum class WrongKey {
    Refuse,        // acknowledgement status 2
    ResultMinus1,  // acknowledged, then execution result -1
};

struct SimOptions {
    uint16_t machineId = 1;
    uint32_t key = 0;
    WrongKey wrongKey = WrongKey::Refuse;
};

// One entry of the record. Lines: "<cmd 0x1001 0 0" (a command received: code, param1,
// param2), "<data 1020" (a data frame received), "<bad 16" (a frame of 16 bytes that failed
// the checks), ">ack 1", ">res 0 5" (result, value), ">data 384", ">cmd 0x2001 1 2" (a
// command of its own), ">raw 5" (bytes of its own); a sent frame spoiled by a fault ends in
// " !sum", " !id" or " !short". Events: "accept", "peer-closed", "peer-reset",
// "send-failed", "close", "reset"; on a serial line "unplug" and "wake 4800" (wake-up bytes skipped
// before the next frame).
struct SimRecord {
    int conn = 0;
    std::string line;
    std::vector<uint8_t> bytes;
};

class ControllerSim {
  public:
    explicit ControllerSim(SimOptions options = {});
    ~ControllerSim();
    ControllerSim(const ControllerSim&) = delete;
    ControllerSim& operator=(const ControllerSim&) = delete;

    // Listens on 127.0.0.1:port (0: a free port) and starts serving. False when it cannot.
    bool StartTcp(uint16_t port = 0);
    // Plays the controller on a new pty (link its slave with Pty()->Link). False when the
    // pty cannot be made.
    bool StartPty();
    velt_sim::PtyPort* Pty() { return m_pty.get(); }
    void Stop();
    uint16_t Port() const { return m_port; }

    UserTable& Users() { return m_users; }
    FaultPlan& Faults() { return m_faults; }
    void SetMachineId(uint16_t id) { m_machineId = id; }

    // Stops (true) or resumes (false) listening: while refusing, connections are refused.
    // Returns once it is in effect.
    bool SetRefuse(bool refuse);
    // Sends a command frame of its own on the current connection, between two commands of
    // the host. False when there is no connection.
    bool PushCommand(uint16_t command, uint16_t param1, uint32_t param2);
    // The same for any bytes (recorded as "raw n").
    bool PushBytes(const std::vector<uint8_t>& bytes);

    std::vector<SimRecord> Records() const;
    // The record as lines "<conn><line>", e.g. "1<cmd 0x52 0 1234", "2 accept".
    std::vector<std::string> Trace() const;
    // Waits until the trace holds the line; false after the limit.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit);
    void ClearRecords();

  private:
    struct Pushed {
        std::vector<uint8_t> bytes;
        std::string line;
    };

    void Run();
    int AcceptNext();
    void Serve(int fd);
    bool ServeCommand(const kovr::CommandFields& f, bool& session);
    bool Push(Pushed p);
    // Reads or writes on the current connection: sockets by recv/send, the pty by read/write.
    ssize_t In(int fd, uint8_t* buffer, size_t n);
    ssize_t Out(int fd, const uint8_t* data, size_t n);
    // Waits for fd (or, with fd -1, for the time only); runs control requests meanwhile.
    // 1 ready, 0 the time passed, -1 stopping, 2 a control request ran (endOnControl).
    int Wait(int fd, short events, int timeoutMs, bool idle, bool endOnControl = false);
    bool Control(bool idle);
    bool ReadExact(uint8_t* buffer, size_t n, bool idle);
    bool WriteAll(const uint8_t* data, size_t n);
    // Builds a frame with a given machine id (faults may pick another) and sends it.
    template <class Build>
    bool SendFrame(const std::string& line, int command, Build build);
    bool SendAck(uint16_t status, uint16_t command);
    bool SendResult(int16_t result, uint32_t value);
    bool SendBlock(const std::vector<uint8_t>& block);
    bool ReadBlock(size_t n, std::vector<uint8_t>& block, bool& intact);
    // After each frame received: a Close or Reset fault for it ends the connection.
    bool AfterReceive(int command);
    bool Pause(int ms);
    void EndConnection(bool reset, const char* why);
    void Record(const std::string& line, const uint8_t* bytes = nullptr, size_t n = 0);
    bool Listen();

    const SimOptions m_options;
    std::atomic<uint16_t> m_machineId;
    UserTable m_users;
    FaultPlan m_faults;

    bool m_serial = false;
    std::unique_ptr<velt_sim::PtyPort> m_pty;
    int m_wake[2] = {-1, -1};
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;

    // Serving thread only.
    int m_sent = 0;
    int m_received = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_refuseWanted = false;
    bool m_refusing = false;
    int m_current = -1;
    int m_conn = 0;
    std::deque<Pushed> m_pushed;
    std::vector<SimRecord> m_records;
};

}  // namespace ctlsim
