/*
 * Carries command lines and their one-line answers over a Unix socket. Start binds the socket and
 * runs Serve on a thread; Serve polls a wake pipe, the listener and the clients, cuts what arrives
 * into lines and lets Answer run the handler and send the result. Stop writes to the pipe, joins
 * the thread and removes the socket file. That one thread serves the connections in turn, so a
 * slow handler holds up the others. ControlClient is the other end and keeps bytes beyond the
 * current line for the next read.
 */
#include "control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

namespace velt_sim {

namespace {

constexpr size_t kLongestLine = 64 * 1024;
constexpr size_t kMostClients = 16;
constexpr int kAnswerWaitMs = 5000;  // for a client that does not read its answers

bool SocketAddress(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, so one that fills sun_path exactly is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

std::string ControlVariable(const std::string& name) {
    std::string variable = "VELT_SIM_";
    // Unsigned, because isalnum and toupper are undefined for negative values. "my-lib2" gives
    // VELT_SIM_MY_LIB2.
    for (unsigned char c : name)
        variable += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
    return variable;
}

bool ParseDecimal(const std::string& word, long& value) {
    if (word.empty()) return false;
    char* end = nullptr;
    // strtol reports a value out of range only through errno and does not clear it on success.
    // "12x" fails on the other test, as end stops at the x.
    errno = 0;
    value = strtol(word.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

std::string RunCommand(const CommandHandler& handler, const std::string& line) {
    std::string answer;
    try {
        answer = handler(line);
    } catch (const std::exception& e) {
        answer = std::string("ERR ") + e.what();
    } catch (...) {
        answer = "ERR unknown exception";
    }
    // A line end inside the answer would reach the client as an extra answer and put its later
    // questions out of step.
    for (char& c : answer)
        if (c == '\n' || c == '\r') c = ' ';
    return answer;
}

// Returns the full length so that the caller can notice a cut: 10 bytes into a size of 8 copies 7
// and a NUL, and returns 10.
int CopyAnswer(const std::string& answer, char* out, int size) {
    if (out && size > 0) {
        size_t n = std::min(answer.size(), static_cast<size_t>(size - 1));
        memcpy(out, answer.data(), n);
        out[n] = '\0';
    }
    return static_cast<int>(answer.size());
}

// ---- the server ------------------------------------------------------------------------

struct ControlSocket::Client {
    int fd = -1;
    std::string buffer;
};

ControlSocket::~ControlSocket() {
    Stop();
}

bool ControlSocket::Fail(const std::string& what) {
    // Reads errno before close can change it. Callers therefore set or restore errno just before
    // calling.
    error = what + ": " + strerror(errno);
    if (listener >= 0) close(listener);
    listener = -1;
    return false;
}

bool ControlSocket::Start(const std::string& socketPath, CommandHandler commandHandler) {
    // Has to come before path is overwritten, since Stop removes the file that path names.
    Stop();
    error.clear();
    path = socketPath;
    handler = std::move(commandHandler);
    sockaddr_un addr;
    if (!SocketAddress(path, addr)) {
        errno = ENAMETOOLONG;
        return Fail("socket path " + path);
    }
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link counts as another kind of file even if
    // it leads to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return Fail(path + " is not a socket");
        }
        unlink(path.c_str());  // left by an earlier run
    }
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) return Fail("socket");
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return Fail("bind " + path);
    // Commands change what a simulated device does: only its owner may send them.
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(path.c_str(), &st) != 0) {
        // unlink may change errno, which Fail turns into the message.
        int e = errno;
        unlink(path.c_str());
        errno = e;
        return Fail("chmod " + path);
    }
    inode = st.st_ino;
    if (listen(listener, 8) != 0) {
        int e = errno;
        unlink(path.c_str());
        errno = e;
        return Fail("listen " + path);
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        unlink(path.c_str());
        errno = e;
        return Fail("pipe");
    }
    wakeRead = wake[0];
    wakeWrite = wake[1];
    // Set only after the steps that report through Fail, so Stop does nothing after such a
    // failure.
    running = true;
    thread = std::thread(&ControlSocket::Serve, this);
    return true;
}

void ControlSocket::Stop() {
    if (!running) return;
    char c = 'x';
    // Serve looks only at whether the pipe is readable, so the byte's value does not matter.
    while (write(wakeWrite, &c, 1) < 0 && errno == EINTR) {
    }
    if (thread.joinable()) thread.join();
    // Closed only after the join, because the thread polls these descriptors until it ends.
    close(wakeRead);
    close(wakeWrite);
    close(listener);
    wakeRead = wakeWrite = listener = -1;
    struct stat st;
    // Another server may have put its own socket at this path meanwhile; a different inode leaves
    // that one alone.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode)
        unlink(path.c_str());
    running = false;
}

bool ControlSocket::Answer(Client& client, const std::string& line) {
    std::string out = RunCommand(handler, line) + "\n";
    size_t done = 0;
    while (done < out.size()) {
        // Without MSG_NOSIGNAL, a client that has gone away would raise SIGPIPE, which by default
        // ends the whole process.
        ssize_t n = send(client.fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Room for the rest, unless a stop comes first.
        pollfd p[2] = {{client.fd, POLLOUT, 0}, {wakeRead, POLLIN, 0}};
        // The wake byte is not read here, so the next poll in Serve sees it too and ends the loop.
        if (poll(p, 2, kAnswerWaitMs) <= 0 || p[1].revents) return false;
    }
    return true;
}

void ControlSocket::Serve() {
    std::vector<Client> clients;
    for (;;) {
        std::vector<pollfd> fds;
        // The order is fixed: 0 is the wake pipe, 1 the listener, and client i sits at i + 2.
        fds.push_back({wakeRead, POLLIN, 0});
        fds.push_back({listener, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        std::vector<bool> drop(clients.size(), false);
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!fds[i + 2].revents) continue;
            Client& c = clients[i];
            char chunk[4096];
            ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                drop[i] = true;
                continue;
            }
            c.buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            while (!drop[i] && (end = c.buffer.find('\n')) != std::string::npos) {
                std::string line = c.buffer.substr(0, end);
                c.buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                drop[i] = !Answer(c, line);
            }
            // Measured after the complete lines are taken out, so the limit applies to the
            // unfinished rest.
            if (c.buffer.size() > kLongestLine) drop[i] = true;
        }
        // Goes backwards so that an erase does not shift the entries still to be checked. New
        // clients are accepted afterwards, which keeps the indexes of fds and drop matching until
        // here.
        for (size_t i = clients.size(); i-- > 0;) {
            if (!drop[i]) continue;
            close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<long>(i));
        }
        if (fds[1].revents) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // A client over the limit is accepted and closed at once; left waiting, it would keep
            // the listener readable and the loop spinning.
            if (fd >= 0 && clients.size() >= kMostClients)
                close(fd);
            else if (fd >= 0)
                clients.push_back(Client{fd, {}});
        }
    }
    for (Client& c : clients) close(c.fd);
}

// ---- the library's own socket ----------------------------------------------------------

namespace {

// One for each module that links this helper; stopped when the module is unloaded.
ControlSocket& LibrarySocket() {
    // Built on first use; its destructor calls Stop.
    static ControlSocket socket;
    return socket;
}

}  // namespace

bool StartControlSocket(const char* name, CommandHandler handler) {
    // A null name is looked up as an empty one, that is, as the bare prefix VELT_SIM_.
    const char* where = getenv(ControlVariable(name ? name : "").c_str());
    if (!where || !*where) return false;
    return LibrarySocket().Start(where, std::move(handler));
}

void StopControlSocket() {
    LibrarySocket().Stop();
}

// ---- the client ------------------------------------------------------------------------

ControlClient::~ControlClient() {
    Close();
}

void ControlClient::Close() {
    if (fd >= 0) close(fd);
    fd = -1;
    pending.clear();
}

bool ControlClient::Connect(const std::string& socketPath, std::chrono::milliseconds wait) {
    Close();
    sockaddr_un addr;
    if (!SocketAddress(socketPath, addr)) return false;
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A connect to a full backlog waits, at most this long, for the server to take it.
    long ms = std::max<long>(1, static_cast<long>(wait.count()));  // 0 would mean no limit
    // 2500 ms becomes 2 s and 500000 us.
    timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The socket turns non-blocking only after connect, which relies on the send time-out. From
    // then on the waiting is done with poll.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        Close();
        return false;
    }
    return true;
}

bool ControlClient::SendRaw(const std::string& bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            // The 5 seconds apply to each wait for room, not to the whole transfer.
            if (poll(&p, 1, 5000) <= 0) return false;
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return fd >= 0;
}

bool ControlClient::ReadLine(std::string& answer, std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Looks at the kept bytes first, since one recv may have brought several answers.
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            answer = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (fd < 0) return false;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // Zero means the server closed the connection, and errno says nothing then, so it is
        // tested first.
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is worked out anew each round, so partial data does not extend the wait.
        // It must be positive, as a negative time-out makes poll wait without limit.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
}

bool ControlClient::Ask(const std::string& line, std::string& answer,
                        std::chrono::milliseconds wait) {
    return SendRaw(line + "\n") && ReadLine(answer, wait);
}

// Answers that arrive meanwhile are kept for ReadLine. A client without a connection counts as
// closed.
bool ControlClient::WaitClosed(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (fd >= 0) {
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0) {
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

bool SendControlLine(const std::string& path, const std::string& line, std::string& answer,
                     std::chrono::milliseconds wait) {
    ControlClient client;
    // The wait applies to connecting and to reading the answer separately, so the call can take
    // longer than one wait.
    return client.Connect(path, wait) && client.Ask(line, answer, wait);
}

}  // namespace velt_sim
