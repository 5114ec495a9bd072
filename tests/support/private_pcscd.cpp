/*
 * Gives a PC/SC test program a pcscd of its own. EnterPcscNamespace runs the program again under
 * unshare, and an environment mark tells that second run to set up its network and socket folder.
 * Start refuses to work outside; inside it writes the reader configuration, forks the daemon and
 * polls through WaitReady until it answers. Stop ends and reaps the daemon and removes its socket
 * files. pid and pidFd describe the running daemon and return to -1 once it is reaped.
 */
#include "private_pcscd.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velt_test {

const char kNoPrivatePcscd[] = "needs root and unshare for a private pcscd";

namespace {

using Clock = std::chrono::steady_clock;

// Carries the state across exec, which wipes the program's memory. Unset means a first run,
// "inside" the run under unshare, and "none" that no namespace could be made.
constexpr char kNamespaceMark[] = "VELT_PCSC_NAMESPACE";
constexpr char kSocketFolder[] = "/run/pcscd";
constexpr char kVpcdDriver[] = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
constexpr int kVpcdPort = 35963;

// Set after the whole set-up has succeeded; Start relies on it before it touches /run/pcscd.
bool insideNamespace = false;

// Prints errno, so it has to be called straight after the call that failed.
[[noreturn]] void SetUpFailed(const char* what) {
    fprintf(stderr, "private pcscd namespace: %s: %s\n", what, strerror(errno));
    exit(1);
}

void BringLoopbackUp() {
    // A new network namespace starts with its loopback down. The socket is merely a handle for the
    // ioctl calls.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) SetUpFailed("socket");
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first, so that setting IFF_UP keeps the others.
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) SetUpFailed("reading the loopback's flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) SetUpFailed("bringing the loopback up");
    close(s);
}

void MountSocketFolder() {
    // An existing folder is fine. The folder itself lies in the shared file system; the mount
    // below is what stays private.
    if (mkdir(kSocketFolder, 0755) != 0 && errno != EEXIST) SetUpFailed("mkdir /run/pcscd");
    // Hides the socket of a daemon running on the machine, so clients in here reach the private
    // one.
    if (mount("tmpfs", kSocketFolder, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
        SetUpFailed("tmpfs over /run/pcscd");
}

// Runs `unshare ... true` quietly: true when a private namespace can be made here.
bool UnshareWorks() {
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // Takes the same options as the real run in EnterPcscNamespace, so that its success
        // predicts that one's. Keep the two in step.
        execlp("unshare", "unshare", "--mount", "--net", "--propagation", "private", "true",
               static_cast<char*>(nullptr));
        // Reached when unshare could not be run. _exit skips the exit handlers and stdio buffers
        // copied from the parent, and 127 makes the probe return false.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FindProgram(const char* name) {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // Daemons often live in the sbin folders, which a PATH may leave out. They come last, so PATH
    // takes precedence.
    path += ":/usr/sbin:/sbin";
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        // An empty PATH entry would mean the current folder; it is not searched.
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Run inside the namespace, where these paths lie on the private tmpfs and not in the machine's
// own folder.
void RemoveStaleSocket() {
    unlink("/run/pcscd/pcscd.comm");
    unlink("/run/pcscd/pcscd.pid");
}

// Lists the daemon's readers: true when it answers (readers holds the names).
bool ListReaders(std::vector<std::string>* readers) {
    SCARDCONTEXT context = 0;
    // Fails until the daemon accepts clients, which is what WaitReady polls for.
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    char names[1024];
    DWORD size = sizeof names;
    LONG rv = SCardListReaders(context, nullptr, names, &size);
    SCardReleaseContext(context);
    readers->clear();
    // Having no readers is an answer too: true with an empty list.
    if (rv == SCARD_E_NO_READERS_AVAILABLE) return true;
    if (rv != SCARD_S_SUCCESS) return false;
    // The names lie one after another, each ended by a NUL, with an empty name as the end:
    // "A\0B\0\0" gives A and B.
    for (const char* p = names; p < names + size && *p; p += strlen(p) + 1) readers->push_back(p);
    return true;
}

}  // namespace

void EnterPcscNamespace(int argc, char** argv) {
    const char* mark = getenv(kNamespaceMark);
    if (mark && strcmp(mark, "inside") == 0) {
        // An inherited value would lead the client library to another socket than the one under
        // /run/pcscd.
        unsetenv("PCSCLITE_CSOCK_NAME");
        BringLoopbackUp();
        MountSocketFolder();
        insideNamespace = true;
        return;
    }
    // An earlier run has already probed in vain, so the probe is not repeated.
    if (mark && strcmp(mark, "none") == 0) return;
    if (!UnshareWorks()) {
        setenv(kNamespaceMark, "none", 1);
        return;
    }
    char self[PATH_MAX];
    // readlink writes no NUL, so one byte is held back for the one added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) SetUpFailed("readlink /proc/self/exe");
    self[n] = '\0';
    // The "--" ends unshare's own options, so the program's path and arguments pass through
    // unread.
    std::vector<const char*> args = {"unshare", "--mount", "--net", "--propagation",
                                     "private", "--",      self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    setenv(kNamespaceMark, "inside", 1);
    // exec discards unwritten stdio buffers, so they are flushed first.
    fflush(nullptr);
    execvp("unshare", const_cast<char* const*>(args.data()));
    // execvp returns only when it has failed.
    SetUpFailed("exec unshare");
}

bool PrivatePcscdPossible() {
    return insideNamespace;
}

std::string PrivatePcscd::ReaderName(int slot) {
    // Uses the default friendly name: slot 1 gives "Virtual PCD 00 01". A daemon with another name
    // needs SlotName.
    char name[64];
    snprintf(name, sizeof name, "%s 00 %02d", kFriendlyName, slot);
    return name;
}

std::string PrivatePcscd::SlotName(int slot) const {
    char suffix[16];
    snprintf(suffix, sizeof suffix, " 00 %02d", slot);
    return friendlyName + suffix;
}

int PrivatePcscd::Port(int slot) {
    return kVpcdPort + slot;
}

PrivatePcscd::PrivatePcscd(bool vpcd, std::string friendly)
    : withVpcd(vpcd), friendlyName(std::move(friendly)) {
    // A writable array, since mkdtemp fills in the X's in place. On failure folder stays empty,
    // which Start reports.
    char pattern[] = "/tmp/velt-pcscd-XXXXXX";
    if (mkdtemp(pattern) != nullptr) folder = pattern;
}

PrivatePcscd::~PrivatePcscd() {
    // Stopped before the log is read, so the log also holds the daemon's last lines.
    if (Running()) Stop();
    if (folder.empty()) return;
    if (::testing::Test::HasFailure()) {
        std::string log = Log();
        size_t keep = 6000;
        if (log.size() > keep) log = "...\n" + log.substr(log.size() - keep);
        fprintf(stderr, "pcscd's log (kept in %s/pcscd.log):\n%s\n", folder.c_str(), log.c_str());
        return;
    }
    std::error_code ignored;
    // The form with an error code does not throw on a file system error, which would end the
    // program in a destructor.
    std::filesystem::remove_all(folder, ignored);
}

std::string PrivatePcscd::Log() const {
    return ReadFile(folder + "/pcscd.log");
}

::testing::AssertionResult PrivatePcscd::Start() {
    if (!insideNamespace) return ::testing::AssertionFailure() << kNoPrivatePcscd;
    if (Running()) return ::testing::AssertionFailure() << "pcscd runs already";
    if (folder.empty()) return ::testing::AssertionFailure() << "no temporary folder";
    std::string pcscd = FindProgram("pcscd");
    if (pcscd.empty())
        return ::testing::AssertionFailure() << "pcscd is not installed (package pcscd)";
    if (withVpcd && access(kVpcdDriver, R_OK) != 0)
        return ::testing::AssertionFailure()
               << kVpcdDriver << " is missing (package vsmartcard-vpcd)";

    std::string config = folder + "/reader.conf.d";
    // The result is not checked, because after a Restart the folder is already there.
    mkdir(config.c_str(), 0755);
    std::string entry = config + "/vpcd";
    if (withVpcd) {
        std::ofstream out(entry);
        // 0x8C7B is 35963, the value of kVpcdPort, so the two must change together.
        out << "FRIENDLYNAME \"" << friendlyName << "\"\n"
            << "DEVICENAME   /dev/null:0x8C7B\n"
            << "LIBPATH      " << kVpcdDriver << "\n"
            << "CHANNELID    0x8C7B\n";
    } else {
        unlink(entry.c_str());
    }
    // A daemon that was killed leaves its socket and pid file behind, and they could keep a new
    // one from starting.
    RemoveStaleSocket();

    std::string logPath = folder + "/pcscd.log";
    // Appends, so the log of a restarted daemon follows the earlier one. The descriptor closes on
    // exec; the copies on 1 and 2 stay open.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return ::testing::AssertionFailure() << "cannot open " << logPath;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // The daemon ends with the test program, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would come. A changed parent pid
        // shows that case.
        if (getppid() != parent) _exit(1);
        dup2(log, 1);
        dup2(log, 2);
        execl(pcscd.c_str(), "pcscd", "-f", "-d", "-c", config.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(log);
    if (child < 0) return ::testing::AssertionFailure() << "fork: " << strerror(errno);
    pid = child;
    // A pidfd becomes readable when the process ends, which gives Stop a wait with a time limit;
    // waitpid has none.
    pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return WaitReady();
}

::testing::AssertionResult PrivatePcscd::WaitReady() {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<std::string> readers;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child is reaped here and its pid may be reused, so it is forgotten at once;
            // otherwise Stop could signal a stranger.
            pid = -1;
            close(pidFd);
            pidFd = -1;
            return ::testing::AssertionFailure()
                   << "pcscd ended at its start (status " << status << "):\n"
                   << Log();
        }
        // The daemon may answer before its readers are up, so with vpcd both slots must be listed.
        if (ListReaders(&readers) && (!withVpcd || readers.size() >= kSlots))
            return ::testing::AssertionSuccess();
        if (Clock::now() > deadline) break;
        // The daemon offers no signal of being ready: it is asked again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    // The message takes in the log before Stop adds the shutdown to it.
    failure << "pcscd listed " << readers.size() << " readers after 10 s:\n" << Log();
    Stop();
    return failure;
}

::testing::AssertionResult PrivatePcscd::Stop() {
    if (!Running()) return ::testing::AssertionFailure() << "pcscd does not run";
    kill(pid, SIGTERM);
    pollfd ended = {pidFd, POLLIN, 0};
    bool killed = false;
    if (pidFd < 0 || poll(&ended, 1, 5000) != 1) {
        kill(pid, SIGKILL);
        killed = true;
    }
    int status = 0;
    // Reaps the daemon after either signal, so no zombie is left and the pid can be given up.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidFd >= 0) close(pidFd);
    pidFd = -1;
    pid = -1;
    RemoveStaleSocket();
    if (killed) return ::testing::AssertionFailure() << "pcscd ignored SIGTERM for 5 s";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivatePcscd::Restart() {
    if (Running()) {
        ::testing::AssertionResult stopped = Stop();
        // A stop that needed SIGKILL counts as a failure and ends the restart here, with no daemon
        // running.
        if (!stopped) return stopped;
    }
    return Start();
}

::testing::AssertionResult PrivatePcscd::WaitCard(int slot, bool present,
                                                  std::chrono::milliseconds timeout) {
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS)
        return ::testing::AssertionFailure() << "no context: " << pcsc_stringify_error(rv);
    std::string name = SlotName(slot);
    SCARD_READERSTATE state{};
    // Points into name, which therefore has to outlive the calls below.
    state.szReader = name.c_str();
    // Makes the first call return at once with the present state, so a card inserted earlier is
    // seen.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    auto deadline = Clock::now() + timeout;
    bool seen = false;
    for (;;) {
        // Worked out anew each round, so the timeout bounds the whole wait and not the time
        // between two events.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) break;
        rv = SCardGetStatusChange(context, static_cast<DWORD>(left.count()), &state, 1);
        if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) break;
        seen = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (seen == present) break;
        if (rv == SCARD_E_TIMEOUT) break;
        // Hands the reported state back, so the next call blocks until something differs from it
        // instead of returning at once.
        state.dwCurrentState = state.dwEventState;
    }
    SCardReleaseContext(context);
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT)
        return ::testing::AssertionFailure() << "status change: " << pcsc_stringify_error(rv);
    if (seen != present)
        return ::testing::AssertionFailure()
               << name << (present ? " saw no card" : " still holds a card") << " after "
               << timeout.count() << " ms";
    return ::testing::AssertionSuccess();
}

}  // namespace velt_test
