#include "ftp_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace calamo_test {

const char kWriter[] = "cardwriter";
const char kWriterPassword[] = "Zq7-secret-Pw";
const char kReader[] = "cardreader";
const char kReaderPassword[] = "Rd4-other-Pw";

namespace {

std::string& Unavailable() {
    static std::string reason;
    return reason;
}

bool LoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The present flags are read first and only added to, so the others survive. The loopback
        // interface of a new network namespace starts out down.
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    close(s);
    return ok;
}

int Listen21() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    // Tests open this port one after another; without the option, closed connections still in
    // TIME_WAIT could make the bind fail.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(21);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 8) != 0) {
        close(s);
        return -1;
    }
    return s;
}

}  // namespace

void PrepareFtpNetwork() {
    // If unshare fails the process stays in its present namespace, and the trial bind below
    // decides whether the tests can run.
    if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && !LoopbackUp())
        Unavailable() = "the loopback interface of the test's network namespace did not come up";
    if (!Unavailable().empty()) return;
    int s = Listen21();
    if (s < 0)
        Unavailable() = "the FTP tests need port 21 on 127.0.0.1 (run them as root)";
    else
        close(s);
}

const std::string& FtpUnavailable() {
    return Unavailable();
}

FtpServer::FtpServer() {
    std::string pattern = (fs::temp_directory_path() / "calamo-ftp-XXXXXX").string();
    if (mkdtemp(pattern.data())) root = pattern + "/";
}

FtpServer::~FtpServer() {
    Stop();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
}

bool FtpServer::Start() {
    failure.clear();
    if (root.empty()) {
        failure = "no root folder";
        return false;
    }
    fs::create_directories(root + "incoming");
    int in[2], out[2];
    // The flag closes these descriptors at exec, while the copies made by dup2 stay open as 0 and
    // 1. Otherwise the child would hold the writing end of its own input and never see it close.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        failure = "pipe failed";
        return false;
    }
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // A signal mask survives fork and exec. If SIGTERM stayed blocked in the child, Stop could
        // wait for it without end.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/usr/bin/python3", "python3", CALAMO_FTP_SCRIPT, "--root", root.c_str(), "--port",
              "21", "--writer", kWriter, kWriterPassword, "--reader", kReader, kReaderPassword,
              "--lifetime", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    // As long as the parent held this writing end, a child that died early would not show as an
    // end of output.
    close(out[1]);
    input = in[1];
    if (pid < 0) {
        close(out[0]);
        failure = "fork failed";
        return false;
    }
    // Its first line says that it listens; an end of output before it says that it failed.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // The short wait brings the loop back to check its deadline even when the child says
        // nothing.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    if (said.rfind("listening on 127.0.0.1:21", 0) == 0) return true;
    failure = "the FTP server did not start (is python3-pyftpdlib installed?): " + said;
    Stop();
    return false;
}

void FtpServer::Stop() {
    if (input >= 0) close(input);
    input = -1;
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Forgetting the pid lets Stop run again, as it does from the destructor, without signalling a
    // process that has since been given the same number.
    pid = -1;
}

SilentServer::SilentServer() : fd(Listen21()) {}

SilentServer::~SilentServer() {
    for (int peer : peers) close(peer);
    if (fd >= 0) close(fd);
}

bool SilentServer::Accept(int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (fd < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
    int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    peers.push_back(peer);
    return true;
}

StallingFtpServer::StallingFtpServer() : fd(Listen21()) {
    if (fd >= 0) thread = std::thread(&StallingFtpServer::Run, this);
}

StallingFtpServer::~StallingFtpServer() {
    // The thread polls fd, so it is joined before fd is closed; its poll lasts 50 ms at most,
    // which keeps the wait short.
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
}

void StallingFtpServer::Run() {
    struct Peer {
        int fd;
        std::string pending;
    };
    std::vector<Peer> peers;
    // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of a SIGPIPE that
    // would end the test program.
    auto reply = [](int peer, const std::string& text) {
        const std::string line = text + "\r\n";
        (void)!send(peer, line.data(), line.size(), MSG_NOSIGNAL);
    };
    // Ends by itself after two minutes at the latest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> watched{{fd, POLLIN, 0}};
        for (const Peer& p : peers) watched.push_back({p.fd, POLLIN, 0});
        if (poll(watched.data(), watched.size(), 50) <= 0) continue;
        if (watched[0].revents & POLLIN) {
            int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer >= 0) {
                peers.push_back({peer, std::string()});
                reply(peer, "220 ready");
            }
        }
        // Entry i belongs to peers[i - 1], as entry 0 is the listener. A peer accepted in this
        // turn has no entry until the next one, and closed peers stay in the list so that the
        // positions keep matching.
        for (size_t i = 1; i < watched.size(); ++i) {
            if (!(watched[i].revents & (POLLIN | POLLHUP))) continue;
            Peer& p = peers[i - 1];
            char buffer[512];
            ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            p.pending.append(buffer, static_cast<size_t>(n));
            // One read may bring part of a line or several lines: of "USER x\r\nPA" the first is
            // answered and "PA" waits for the rest.
            for (size_t end; (end = p.pending.find("\r\n")) != std::string::npos;) {
                const std::string command = p.pending.substr(0, p.pending.find_first_of(" \r"));
                p.pending.erase(0, end + 2);
                if (command == "USER") {
                    reply(p.fd, "331 password please");
                } else if (command == "PASS") {
                    reply(p.fd, "230 logged in");
                } else if (command == "PWD") {
                    reply(p.fd, "257 \"/\"");
                } else if (command == "CWD") {
                    reply(p.fd, "250 ok");
                } else if (command == "STOR") {
                    sawUpload = true;  // and no answer, ever
                } else {
                    reply(p.fd, "200 ok");
                }
            }
        }
    }
    for (const Peer& p : peers) close(p.fd);
}

}  // namespace calamo_test
