#pragma once
// End-to-end test support: runs the real veltdriver program in debug mode on a registry file
// of its own (in a temporary folder) and talks to it over TCP on 127.0.0.1.
//
//   velt_e2e::ServerFixture server;                      // temp folder + registry file
//   server.AddDevice("Dev1", velt_e2e::PluginPath("scripted"), {{"action.Read.code", 0}});
//   ASSERT_TRUE(server.Start());                        // waits until it listens
//   velt_e2e::TestClient client(server.Port());
//   client.Send("<Disco/>");
//   auto reply = client.Receive();
//
// The server listens on a port the system picks ("Port" = 0) unless the test sets "Port";
// the trace log goes to log.txt in the temporary folder. VELT_E2E_KEEP=1 in the test's
// environment keeps the folder after the test. Registry changes made while the
// server runs go through the registry layer, so the server's watcher sees them.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velt_e2e {

// The built server program and a built plug-in library by target name ("scripted" gives
// .../lib/libscripted.so).
std::string ServerBinary();
std::string PluginPath(const std::string& name);

// A port nobody listens on right now, and one the system does not hand out by itself: only a
// server told to listen on it takes it.
int FreePort();

// Milliseconds gone since t.
long MillisSince(std::chrono::steady_clock::time_point t);

// Milliseconds the threads of a process (0: this one; none below 0) have spent ready to run but
// waiting for a processor, summed over the threads alive now (from the kernel's scheduler
// statistics; 0 when they cannot be read): the time a busy machine has taken from it. A latency the
// product promises is checked on the time that remains once the waits of the processes
// involved during it are taken off.
long CpuWaitMillis(pid_t pid = 0);

// The product key below HKEY_LOCAL_MACHINE.
extern const char kProductKey[];

using Setting = std::variant<int, std::string>;
using Settings = std::map<std::string, Setting>;

class ServerFixture {
  public:
    ServerFixture();
    // Stops the server when it still runs (SIGKILL after a grace time) and removes the folder.
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    const std::string& Dir() const { return dir; }
    std::string RegistryFile() const { return dir + "/registry.reg"; }
    std::string LogFile() const { return dir + "/log.txt"; }
    std::string StderrFile() const { return dir + "/stderr.txt"; }

    // --- registry (usable before and while the server runs) ---
    void SetRoot(const std::string& name, const Setting& value);
    // Creates the device subkey with its library path (default value) and settings at once.
    void AddDevice(const std::string& name, const std::string& library,
                   const Settings& settings = {});
    void SetDevice(const std::string& device, const std::string& name, const Setting& value);
    void RemoveDevice(const std::string& name);
    // The registry file's text, and a replacement of it in one change (under the registry
    // layer's file lock, so no write of the running server is lost), for changes the
    // operations above cannot make at once.
    std::string RegistryText() const;
    void EditRegistryText(const std::function<std::string(const std::string&)>& edit);
    // The value of a device's setting as stored, or nothing.
    std::optional<Setting> DeviceValue(const std::string& device, const std::string& name);

    // --- the process ---
    // Extra environment for the server (e.g. VELT_TIME_SCALE).
    void SetEnv(const std::string& name, const std::string& value);
    // Starts the server in a session of its own (setsid), as the service runs: a terminal
    // it opens without O_NOCTTY would become its controlling terminal.
    void SetOwnSession(bool on) { ownSession = on; }
    // Runs this program instead of the built server (e.g. an installed copy).
    void SetProgram(const std::string& path) { program = path; }
    // Starts the server through a wrapper: the program at command[0] runs with the rest of
    // command, then the server's path and arguments (e.g. {"/usr/bin/umockdev-run", "-d",
    // "scanner.umockdev", "--"}). Pid() and Stop() then concern the wrapper, which passes
    // signals on to the server and ends with it.
    void SetWrapper(const std::vector<std::string>& command);
    // Starts "veltdriver <args>" and waits until it prints where it listens. False (with the
    // reason in Failure()) when it ends or does not listen within the time.
    bool Start(const std::vector<std::string>& args = {"-d"}, int timeoutMs = 60000);
    // Starts "veltdriver" without arguments as systemd starts the service (INVOCATION_ID
    // set, no notify socket) on the given "Port", and waits until it accepts a connection
    // there. Same results as Start.
    bool StartService(int listenPort, int timeoutMs = 60000);
    int Port() const { return port; }
    pid_t Pid() const { return pid; }
    bool Running();
    // Sends the signal and waits for the end. Returns the exit status, 128 + n for a
    // process killed by signal n, or -1 when it did not end within the time (it is then
    // killed).
    int Stop(int signal = 15, int timeoutMs = 20000);
    // Waits for the process to end by itself; same results as Stop.
    int WaitExit(int timeoutMs);
    // Milliseconds the last Stop took from the signal to the end of the process.
    long StopMillis() const { return stopMillis; }
    // The same less the time the server's threads and the waiting test spent ready to run but
    // without a processor: how long the stop took for the server's own reasons (its waits and
    // its work), which a busy machine does not stretch. As StopMillis on a quiet machine.
    long StopOwnMillis() const { return stopMillis - stopCpuWaitMillis; }
    const std::string& Failure() const { return failure; }
    // Runs f and returns the milliseconds it took less the time the server's threads and this
    // process's waited for a processor meanwhile (CpuWaitMillis): a latency as the server
    // makes it, which a busy machine does not stretch. On a quiet machine, the time it took.
    long OwnMillis(const std::function<void()>& f);

    // --- output ---
    std::string Log() const;  // the trace log file
    std::string Stderr() const;
    // Waits until the trace log holds the text (count times at least).
    bool WaitForLog(const std::string& text, int timeoutMs, int count = 1) const;
    int CountInLog(const std::string& text) const;

  private:
    bool Launch(const std::vector<std::string>& args);
    // True (with the reason in failure) when the process has ended.
    bool Ended();

    std::string dir;
    std::map<std::string, std::string> env;
    bool ownSession = false;
    std::vector<std::string> wrapper;
    std::string program;  // "": the built server
    pid_t pid = -1;
    int port = -1;
    long stopMillis = 0;
    long stopCpuWaitMillis = 0;
    std::string failure;
};

// A protocol client: every message is a text followed by one NUL byte.
class TestClient {
  public:
    TestClient() = default;
    explicit TestClient(int port) { Connect(port); }
    // Takes an already connected socket (e.g. accepted by an Upstream).
    static std::unique_ptr<TestClient> Adopt(int fd);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool Connect(int port, int timeoutMs = 5000);
    bool Connected() const { return fd >= 0; }
    int Fd() const { return fd; }

    // Sends the text and its NUL.
    bool Send(const std::string& message);
    // Sends bytes exactly as given.
    bool SendRaw(const std::string& bytes);
    // The next whole message (without its NUL); nothing on time-out or when the peer closed.
    std::optional<std::string> Receive(int timeoutMs = 15000);
    // Skips messages until one contains the text; returns it.
    std::optional<std::string> ReceiveContaining(const std::string& text, int timeoutMs = 15000);
    // Sends and returns the next message.
    std::optional<std::string> Ask(const std::string& message, int timeoutMs = 15000);
    // True when no message arrives within the time (and the connection stays open).
    bool Silent(int timeoutMs);
    // True once the peer has closed the connection (messages before the end are dropped).
    bool WaitClosed(int timeoutMs);
    bool PeerClosed() const { return closed; }
    void Close();

  private:
    bool Fill(int timeoutMs);

    int fd = -1;
    std::string pending;  // bytes received after the last whole message
    size_t searched = 0;  // leading bytes of pending known to hold no NUL
    bool closed = false;
};

// A stand-in for the upstream server of the outbound link.
class Upstream {
  public:
    Upstream();  // listens on 127.0.0.1, on a port the system picks
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;
    int Port() const { return port; }
    // The next connection, or nullptr on time-out.
    std::unique_ptr<TestClient> Accept(int timeoutMs);

  private:
    int fd = -1;
    int port = -1;
};

// Result code of a GenericResponse text ("ErrorCode='n'"), or -1.
int ErrorCodeOf(const std::string& reply);

// The server's answer to a device request that succeeded without a body, and to one that
// failed with the code (its text as the message).
std::string OkReply(int deviceId);
std::string FailedReply(int deviceId, int code);

// Device name -> device id from a Disco reply.
std::map<std::string, std::string> DeviceIds(const std::string& disco);

// Sends Request for the device until the answer is not 1011 (a device that has just been
// loaded reports "Error" until its worker has read its settings). Returns the last answer
// ("" when none came).
std::string RequestWhenReady(TestClient& client, int deviceId, int timeoutMs = 30000);

}  // namespace velt_e2e
