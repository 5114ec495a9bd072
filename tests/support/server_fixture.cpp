/*
 * Runs the server as a child process with a temporary folder for its registry file, log and
 * output, and talks to it over TCP in messages that end with a zero byte. Settings are written
 * first; Start or StartService then calls Launch, waits until the server listens and stores the
 * port for a TestClient to connect to. The pid ties the process methods together: Ended, WaitExit
 * and Stop set it to -1 once they have collected the child. Upstream is a listener for connections
 * coming the other way and hands each out as a TestClient. Waiting is done by polling with a time
 * limit.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/registry.h"
#include "velt/errcode.h"

// POSIX leaves the declaration to the program; Launch copies the inherited environment from it.
extern char** environ;

namespace velt_e2e {

const char kProductKey[] = "SOFTWARE\\VELT\\VELTDriver";

// The steady clock does not jump when the system time is set, so time limits built on this hold.
long MillisSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
            .count());
}

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds each thread of the process has waited for a processor, by thread id.
std::map<std::string, long long> CpuWaitByThread(pid_t pid) {
    std::map<std::string, long long> waits;
    // A negative pid means no process and gives an empty map; 0 stands for the calling process.
    if (pid < 0) return waits;
    const std::string tasks = "/proc/" + (pid > 0 ? std::to_string(pid) : "self") + "/task";
    std::error_code error;
    // With the error code, a process that is already gone gives an empty range and not an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "schedstat");
        long long running = 0, waiting = 0;
        // The first two fields of schedstat are the time run and the time waited, in nanoseconds.
        // A thread that ended since the listing cannot be read and is left out.
        if (in >> running >> waiting) waits[task.path().filename().string()] = waiting;
    }
    return waits;
}

long long Sum(const std::map<std::string, long long>& waits) {
    long long total = 0;
    for (const auto& [thread, ns] : waits) total += ns;
    return total;
}

// A file that does not exist reads as "", so callers can poll for one that has yet to appear.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Put(const std::string& key, const std::string& name, const Setting& value) {
    if (const int* n = std::get_if<int>(&value))
        reg::SetDword(key, name.c_str(), static_cast<uint32_t>(*n));
    else
        reg::SetString(key, name.c_str(), std::get<std::string>(value));
}

// Follows the shell's convention: an exit status as it is, death by a signal as 128 plus its
// number, so SIGTERM (15) gives 143.
int StatusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

std::string ServerBinary() {
    return VELT_E2E_SERVER;
}

std::string PluginPath(const std::string& name) {
    return std::string(VELT_E2E_LIBDIR) + "/lib" + name + ".so";
}

long CpuWaitMillis(pid_t pid) {
    // Divided after summing, so that short waits of many threads are not each rounded down to
    // zero.
    return static_cast<long>(Sum(CpuWaitByThread(pid)) / 1000000);
}

// ---- ServerFixture ----------------------------------------------------------------------

ServerFixture::ServerFixture() {
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/velt-e2e-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made ? made : "/tmp";
    // The path applies to the reg functions as a whole and not to one fixture, so the methods that
    // use them set it again first; otherwise they could write into another fixture's file.
    reg::SetRegistryPath(RegistryFile());
    reg::CreateKey(kProductKey);
    // Port 0 lets the system choose; Start reads the real number from the server's stderr.
    SetRoot("Port", 0);
    SetRoot("logFile", LogFile());
}

ServerFixture::~ServerFixture() {
    // The server must have ended before its folder is removed, since its log and output lie there.
    if (pid > 0) Stop(SIGTERM, 20000);
    reg::SetRegistryPath("");
    std::error_code ignored;
    // VELT_E2E_KEEP=1 keeps the folder (registry, trace log, stderr) for a look afterwards.
    const char* keep = getenv("VELT_E2E_KEEP");
    if (keep && *keep && *keep != '0') {
        fprintf(stderr, "server fixture: kept %s\n", dir.c_str());
        return;
    }
    // If mkdtemp failed, dir is /tmp itself; the check of the prefix keeps that from being
    // deleted.
    if (dir.rfind("/tmp/velt-e2e-", 0) == 0) std::filesystem::remove_all(dir, ignored);
}

void ServerFixture::SetRoot(const std::string& name, const Setting& value) {
    reg::SetRegistryPath(RegistryFile());
    Put(kProductKey, name, value);
}

std::string ServerFixture::RegistryText() const {
    return ReadFile(RegistryFile());
}

// Reads the file, lets edit change the text and puts the result in place, all under a lock, so
// that a writer using the same lock cannot lose its change in between.
void ServerFixture::EditRegistryText(const std::function<std::string(const std::string&)>& edit) {
    reg::SetRegistryPath(RegistryFile());
    // A separate file is locked because the rename below replaces the registry file: a lock on
    // that would stay with the old one.
    int lockFd = open((RegistryFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A signal can interrupt the wait for the lock, so only EINTR tries again.
    while (lockFd >= 0 && flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string text = edit(ReadFile(RegistryFile()));
    // Written beside the registry file so that rename stays on one file system and replaces it in
    // one step: a reader sees the old text or the new one, never half.
    std::string tmp = RegistryFile() + ".new";
    {
        // The block ends the stream's life, which flushes the text to the file before it is
        // renamed.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(tmp.c_str(), 0600);
    rename(tmp.c_str(), RegistryFile().c_str());
    // Closing gives up the lock, so it has to come after the rename.
    if (lockFd >= 0) close(lockFd);
}

void ServerFixture::AddDevice(const std::string& name, const std::string& library,
                              const Settings& settings) {
    // Written as one change of the file, as an imported registry file would be: the device
    // must not be seen before its library path.
    auto quote = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            // Backslashes and quotes are escaped as the registry text format wants: a\b is written
            // as "a\\b".
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    std::ostringstream add;
    add << "\r\n[HKEY_LOCAL_MACHINE\\" << kProductKey << "\\" << name << "]\r\n";
    // The @ names the key's default value, which holds the library path.
    add << "@=" << quote(library) << "\r\n";
    for (const auto& [key, value] : settings) {
        add << quote(key) << "=";
        if (const int* n = std::get_if<int>(&value)) {
            // "dword:", eight hex digits and the terminator take 15 bytes. 9600 is written as
            // dword:00002580.
            char dword[16];
            snprintf(dword, sizeof dword, "dword:%08x", static_cast<unsigned>(*n));
            add << dword;
        } else {
            add << quote(std::get<std::string>(value));
        }
        add << "\r\n";
    }
    EditRegistryText([&](const std::string& old) {
        // The format line belongs at the top once, so it is added just when the file is still
        // empty.
        std::string text = old.empty() ? "Windows Registry Editor Version 5.00\r\n" : old;
        return text + add.str();
    });
}

void ServerFixture::SetDevice(const std::string& device, const std::string& name,
                              const Setting& value) {
    reg::SetRegistryPath(RegistryFile());
    Put(std::string(kProductKey) + "\\" + device, name, value);
}

void ServerFixture::RemoveDevice(const std::string& name) {
    reg::SetRegistryPath(RegistryFile());
    reg::DeleteKey(std::string(kProductKey) + "\\" + name);
}

std::optional<Setting> ServerFixture::DeviceValue(const std::string& device,
                                                  const std::string& name) {
    reg::SetRegistryPath(RegistryFile());
    reg::Value v;
    if (!reg::GetValue(std::string(kProductKey) + "\\" + device, name.c_str(), &v))
        return std::nullopt;
    // Numbers come back as int, so a negative one stored through the unsigned type regains its
    // sign. Values of other types are given as text.
    if (v.type == reg::Type::Dword) return Setting(static_cast<int>(v.dword));
    return Setting(v.text);
}

// Takes effect at the next launch; a running server keeps the environment it was started with.
void ServerFixture::SetEnv(const std::string& name, const std::string& value) {
    env[name] = value;
}

void ServerFixture::SetWrapper(const std::vector<std::string>& command) {
    wrapper = command;
}

namespace {

// Binds a listening socket's way (any address, addresses reused) to the port, or to one the
// system chooses (0); gives the port bound, or -1.
int BindOnce(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Without this, a port with old connections still in TIME_WAIT would be refused although a
    // server could listen on it.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    int bound = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        bound = ntohs(a.sin_port);
    // Closed before returning, so the port is merely found free and not reserved.
    close(fd);
    return bound;
}

}  // namespace

int FreePort() {
    // Taken below the range the system hands out by itself (to connections, and to the
    // servers of other tests, which listen on port 0), so that nothing else is given the port
    // before the caller's server binds it; at random, so that two tests choosing at once
    // seldom meet.
    int low = 32768;
    // The file holds the lower and upper end of the range, and just the first is read. If it
    // cannot be opened, 32768 stays.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const int first = 10000;
    // With low at 32768 the choice runs from 10000 to 32767. If the system's range begins at 11000
    // or below, there is too little room and the system chooses instead.
    if (low > first + 1000) {
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(first, low - 1);
        for (int i = 0; i < 100; ++i) {
            // A port in use gives -1, and another is drawn.
            int port = BindOnce(pick(random));
            if (port > 0) return port;
        }
    }
    return BindOnce(0);
}

bool ServerFixture::Start(const std::vector<std::string>& args, int timeoutMs) {
    if (!Launch(args)) return false;
    static const std::regex listening("listening on [0-9.]+:([0-9]+)");
    auto start = Clock::now();
    while (MillisSince(start) < timeoutMs) {
        std::smatch m;
        // Kept in a variable because the match refers to its characters, which must still exist
        // when m[1] is read.
        std::string err = Stderr();
        if (std::regex_search(err, m, listening)) {
            port = std::stoi(m[1]);
            return true;
        }
        // Ended fills in failure itself, so a server that dies early is reported at once and not
        // as a time-out.
        if (Ended()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failure = "the server did not listen in time; stderr: " + Stderr();
    return false;
}

bool ServerFixture::StartService(int listenPort, int timeoutMs) {
    SetRoot("Port", listenPort);
    // systemd sets INVOCATION_ID for the services it runs. It is given to this launch alone and
    // erased even when that fails, so that a later Start does not pass it on.
    env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    bool launched = Launch({});
    env.erase("INVOCATION_ID");
    if (!launched) return false;
    auto start = Clock::now();
    while (MillisSince(start) < timeoutMs) {
        TestClient probe;
        // Connecting shows that the service listens, without reading its output. The loop needs no
        // pause, as Connect waits 10 ms after a refused attempt, and the probe closes its
        // connection at the end of each round.
        if (probe.Connect(listenPort, 50)) {
            port = listenPort;
            return true;
        }
        if (Ended()) return false;
    }
    failure = "the service did not listen in time; stderr: " + Stderr();
    return false;
}

// Collects the child if it has ended and keeps its status and stderr in failure. The pid is then
// cleared, as the system may give the number to another process.
bool ServerFixture::Ended() {
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return false;
    failure =
        "the server ended with status " + std::to_string(StatusOf(raw)) + "; stderr: " + Stderr();
    pid = -1;
    return true;
}

bool ServerFixture::Launch(const std::vector<std::string>& args) {
    failure.clear();
    std::string binary = program.empty() ? ServerBinary() : program;
    std::vector<std::string> argText = wrapper;
    argText.push_back(binary);
    argText.insert(argText.end(), args.begin(), args.end());
    // With a wrapper this is the wrapper's first word and the server becomes one of its arguments.
    // execve does not search PATH, so it has to be a path.
    const std::string started = argText.front();
    std::vector<std::string> envText;
    std::map<std::string, std::string> all = env;
    all["VELT_REGISTRY"] = RegistryFile();
    // No console window from a test's server, whatever display the test runs under.
    all.emplace("DISPLAY", "");
    // emplace leaves a value from SetEnv in place, while the assignment above overrides one for
    // the registry.
    all.emplace("WAYLAND_DISPLAY", "");
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // Inherited names that are set anew are left out: with the same name twice, it would be
        // unclear which one the server reads.
        if (!all.count(name)) envText.push_back(entry);
    }
    for (const auto& [name, value] : all) envText.push_back(name + "=" + value);
    // These point into the strings of argText and envText, which must not change until execve.
    // They are built before the fork, because the child of a program with several threads should
    // not allocate memory.
    std::vector<char*> argv, envp;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Emptied at each launch, so that Start cannot take the "listening" line of an earlier run for
    // this one's. O_CLOEXEC closes this descriptor at execve, but not the copy that dup2 makes.
    int errFd = open(StderrFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int outFd = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid = fork();
    if (pid == 0) {
        dup2(nullFd, 0);
        dup2(outFd, 1);
        dup2(errFd, 2);
        // The test runner may block signals; the server expects the usual defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (ownSession) setsid();
        chdir(dir.c_str());
        execve(started.c_str(), argv.data(), envp.data());
        // Reached only when execve failed; 127 is the shell's status for a command that could not
        // be run. _exit leaves out the exit handlers and buffered output copied from the test
        // program.
        _exit(127);
    }
    // The child has its own copies by now, so the parent gives up its descriptors whether or not
    // the fork succeeded.
    close(errFd);
    close(outFd);
    close(nullFd);
    if (pid < 0) {
        failure = "fork failed";
        return false;
    }
    return true;
}

bool ServerFixture::Running() {
    if (pid <= 0) return false;
    int raw = 0;
    // waitpid gives 0 while the child is still running.
    return waitpid(pid, &raw, WNOHANG) == 0;
}

int ServerFixture::WaitExit(int timeoutMs) {
    if (pid <= 0) return -1;
    auto start = Clock::now();
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            pid = -1;
            return StatusOf(raw);
        }
        // There is no such child to wait for, so its status cannot be known.
        if (r < 0) {
            pid = -1;
            return -1;
        }
        // On time-out the server runs on and pid is kept, so that a later call can wait again;
        // Stop, by contrast, kills it.
        if (MillisSince(start) >= timeoutMs) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Measures f without the time in which threads of the server or of this process were ready but had
// no processor. This keeps a busy machine from spoiling time limits: 120 ms with 50 ms of waiting
// count as 70.
long ServerFixture::OwnMillis(const std::function<void()>& f) {
    const long before = CpuWaitMillis(pid) + CpuWaitMillis(0);
    auto start = Clock::now();
    f();
    const long took = MillisSince(start);
    const long waited = CpuWaitMillis(pid) + CpuWaitMillis(0) - before;
    // Several threads can wait at once, so the sum may exceed the time passed, and it may fall
    // below zero when a thread has ended and its count is gone. The result thus stays between 0
    // and took.
    return took - std::clamp(waited, 0L, took);
}

int ServerFixture::Stop(int signal, int timeoutMs) {
    if (pid <= 0) return -1;
    // The server's threads end one after the other: their waits are read until the process
    // ends, each thread's last reading counting.
    const auto serverBefore = CpuWaitByThread(pid);
    const long long ownBefore = Sum(CpuWaitByThread(0));
    auto serverLast = serverBefore;
    auto start = Clock::now();
    kill(pid, signal);
    int status = -1;
    for (;;) {
        // Comes before waitpid, since collecting the process removes its entries under /proc. A
        // thread no longer listed keeps its last reading.
        for (const auto& [thread, ns] : CpuWaitByThread(pid)) serverLast[thread] = ns;
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            pid = -1;
            status = StatusOf(raw);
            break;
        }
        if (r < 0) {
            pid = -1;
            break;
        }
        if (MillisSince(start) >= timeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stopMillis = MillisSince(start);
    long long waited = Sum(CpuWaitByThread(0)) - ownBefore;
    for (const auto& [thread, ns] : serverLast) {
        auto before = serverBefore.find(thread);
        // A thread that began after the signal has no earlier reading and counts from 0; the
        // others count just the difference.
        waited += ns - (before == serverBefore.end() ? 0 : before->second);
    }
    // Waits of several threads add up, so the sum is capped at the time the stop really took.
    stopCpuWaitMillis = static_cast<long>(std::min(waited / 1000000, 1LL * stopMillis));
    // True only after a time-out, as the other ways out of the loop clear pid. SIGKILL cannot be
    // caught, so the wait without a limit ends, and the caller still gets -1.
    if (status == -1 && pid > 0) {
        kill(pid, SIGKILL);
        int raw = 0;
        waitpid(pid, &raw, 0);
        pid = -1;
    }
    return status;
}

std::string ServerFixture::Log() const {
    return ReadFile(LogFile());
}
std::string ServerFixture::Stderr() const {
    return ReadFile(StderrFile());
}

int ServerFixture::CountInLog(const std::string& text) const {
    std::string log = Log();
    int n = 0;
    // Going on one character further also counts overlapping matches: "aa" is found twice in
    // "aaa".
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

bool ServerFixture::WaitForLog(const std::string& text, int timeoutMs, int count) const {
    // Only what was added since the last look is read: a log of megabytes read whole every
    // few milliseconds would itself keep a processor busy. A log that shrank (deleted and
    // begun again) is read anew.
    const size_t keep = text.empty() ? 0 : text.size() - 1;
    std::streamoff offset = 0;
    std::string tail;  // the last bytes read, where a match may begin
    int found = 0;
    auto start = Clock::now();
    for (;;) {
        std::ifstream in(LogFile(), std::ios::binary);
        in.seekg(0, std::ios::end);
        // A log that does not exist yet counts as empty.
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        if (size < offset) offset = 0, tail.clear(), found = 0;
        if (size > offset) {
            std::string chunk(static_cast<size_t>(size - offset), '\0');
            in.seekg(offset);
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // The read may bring fewer bytes than asked for; offset must advance by the real
            // number, or the rest would be skipped.
            chunk.resize(static_cast<size_t>(in.gcount()));
            offset += static_cast<std::streamoff>(chunk.size());
            chunk.insert(0, tail);
            for (size_t at = chunk.find(text); at != std::string::npos;
                 at = chunk.find(text, at + 1))
                ++found;
            tail = chunk.substr(chunk.size() > keep ? chunk.size() - keep : 0);
        }
        // Checked before the time, so that the text is looked for at least once even with a limit
        // of 0.
        if (found >= count) return true;
        if (MillisSince(start) >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- TestClient -------------------------------------------------------------------------

std::unique_ptr<TestClient> TestClient::Adopt(int socket) {
    // The client takes over the descriptor and closes it in its destructor, so the caller must not
    // close it.
    auto client = std::make_unique<TestClient>();
    client->fd = socket;
    return client;
}

TestClient::~TestClient() {
    Close();
}

bool TestClient::Connect(int port, int timeoutMs) {
    Close();
    // Forgets the previous connection; bytes left in pending would otherwise pass for messages of
    // the new one.
    closed = false;
    pending.clear();
    searched = 0;
    auto start = Clock::now();
    do {
        // Each attempt uses a new socket, since the state of one whose connect failed is
        // unspecified. The loop tries at least once, even with a limit of 0.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int on = 1;
            // Sends small messages at once and does not let the system hold them back to join them
            // with later ones.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return true;
        }
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (MillisSince(start) < timeoutMs);
    return false;
}

void TestClient::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool TestClient::SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take just part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a connection closed by the peer into an error, where SIGPIPE would end the test program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TestClient::Send(const std::string& message) {
    // The zero byte ends a message. It is built by count, because the literal "\0" would convert
    // to an empty string.
    return SendRaw(message + std::string(1, '\0'));
}

// Adds what one recv brings to pending. False can mean a time-out or the end of the connection;
// callers tell them apart by closed.
bool TestClient::Fill(int timeoutMs) {
    if (fd < 0 || closed) return false;
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n <= 0) return false;
    char buffer[65536];
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) {
        closed = true;
        return false;
    }
    pending.append(buffer, static_cast<size_t>(got));
    return true;
}

std::optional<std::string> TestClient::Receive(int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        // Only the bytes not looked at yet: a message of megabytes comes in many pieces.
        size_t nul = pending.find('\0', searched);
        if (nul != std::string::npos) {
            // With "A", a zero byte and "B" pending, this returns "A" and leaves "B" as the start
            // of the next message. The search then begins again at 0, since the bytes have moved.
            std::string message = pending.substr(0, nul);
            pending.erase(0, nul + 1);
            searched = 0;
            return message;
        }
        searched = pending.size();
        long left = timeoutMs - MillisSince(start);
        if (left <= 0 || !Fill(static_cast<int>(left))) {
            // Fill can also fail early, as when a signal interrupts poll; while time is left and
            // the connection is open, it is tried again.
            if (left > 0 && !closed) continue;
            return std::nullopt;
        }
    }
}

std::optional<std::string> TestClient::ReceiveContaining(const std::string& text, int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        // The limit covers the whole search and not each message. Messages without the text are
        // dropped on the way.
        long left = timeoutMs - MillisSince(start);
        if (left <= 0) return std::nullopt;
        std::optional<std::string> m = Receive(static_cast<int>(left));
        if (!m) return std::nullopt;
        if (m->find(text) != std::string::npos) return m;
    }
}

std::optional<std::string> TestClient::Ask(const std::string& message, int timeoutMs) {
    if (!Send(message)) return std::nullopt;
    // Takes the next message as the reply, so earlier ones must have been read before.
    return Receive(timeoutMs);
}

bool TestClient::Silent(int timeoutMs) {
    // Only a complete message breaks the silence; bytes without a closing zero do not. A
    // connection that is closed counts as not silent either.
    if (pending.find('\0') != std::string::npos) return false;
    auto start = Clock::now();
    while (MillisSince(start) < timeoutMs) {
        Fill(static_cast<int>(timeoutMs - MillisSince(start)));
        if (closed || pending.find('\0') != std::string::npos) return false;
    }
    return true;
}

bool TestClient::WaitClosed(int timeoutMs) {
    auto start = Clock::now();
    while (!closed && MillisSince(start) < timeoutMs) {
        Fill(static_cast<int>(timeoutMs - MillisSince(start)));
        // Whatever still arrives is thrown away, and searched must go back to 0 with it, or the
        // next search would start behind the data.
        pending.clear();
        searched = 0;
    }
    return closed;
}

// ---- Upstream ---------------------------------------------------------------------------

Upstream::Upstream() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address asks for port 0, so getsockname has to tell which one the system chose. port is
    // set only if all three calls succeed. As it listens from here on, a server can connect before
    // Accept is called.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 5) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
}

Upstream::~Upstream() {
    if (fd >= 0) close(fd);
}

std::unique_ptr<TestClient> Upstream::Accept(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // accept4 would block without a limit, so poll waits first; null means that nobody connected
    // in time.
    if (poll(&p, 1, timeoutMs) <= 0) return nullptr;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return TestClient::Adopt(c);
}

int ErrorCodeOf(const std::string& reply) {
    static const std::regex code("ErrorCode='(-?[0-9]+)'");
    std::smatch m;
    // A reply without a code, such as an empty one, gives -1, so it is not taken for the 0 of
    // success.
    if (!std::regex_search(reply, m, code)) return -1;
    return std::stoi(m[1]);
}

std::string OkReply(int deviceId) {
    return "<GenericResponse  DeviceId='" + std::to_string(deviceId) +
           "' Valid='true' ErrorCode='0' />";
}

std::string FailedReply(int deviceId, int code) {
    return "<GenericResponse  DeviceId='" + std::to_string(deviceId) +
           "' Valid='false' ErrorCode='" + std::to_string(code) + "'><Message>" +
           GetErrorText(code) + "</Message></GenericResponse>";
}

std::string RequestWhenReady(TestClient& client, int deviceId, int timeoutMs) {
    std::string request = "<Request DeviceId='" + std::to_string(deviceId) + "'/>";
    auto start = Clock::now();
    std::string reply;
    do {
        reply = client.Ask(request).value_or("");
        // Only 1011 makes it ask again; any other code or a missing reply ends the loop. After a
        // time-out the caller gets the last 1011 reply and can see why.
        if (ErrorCodeOf(reply) != 1011) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (MillisSince(start) < timeoutMs);
    return reply;
}

// Maps names to ids: an element with Name='Reader' and DeviceId='101' gives "Reader" the text
// "101". If a name comes twice, the later element counts.
std::map<std::string, std::string> DeviceIds(const std::string& disco) {
    std::map<std::string, std::string> ids;
    auto attribute = [](const std::string& element, const std::string& name) {
        // The space in front keeps a longer attribute name that ends the same way from matching:
        // DeviceName=' is not taken for Name='.
        std::string key = " " + name + "='";
        size_t at = element.find(key);
        if (at == std::string::npos) return std::string();
        at += key.size();
        return element.substr(at, element.find('\'', at) - at);
    };
    for (size_t at = disco.find("<Device "); at != std::string::npos;
         at = disco.find("<Device ", at + 1)) {
        std::string element = disco.substr(at, disco.find("/>", at) - at);
        ids[attribute(element, "Name")] = attribute(element, "DeviceId");
    }
    return ids;
}

}  // namespace velt_e2e
