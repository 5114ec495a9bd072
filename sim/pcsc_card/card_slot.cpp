/*
 * Plays a card to a reader over a TCP connection. Insert connects and starts a thread in Serve,
 * which reads length-prefixed messages, passes command APDUs to the card and writes the answers
 * back through SendFrame. The mutex guards the settings, the command log and the open flag that
 * callers share with that thread, and the condition variable wakes callers waiting for a command
 * or for the end. Remove signals an eventfd that breaks the thread's waits, then joins it.
 */
#include "card_slot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pcsc_sim {
namespace {

using Clock = std::chrono::steady_clock;

int ConnectOnce(const std::string& host, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton takes only dotted IPv4 text, so a host name fails here just like a refused
    // connection.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    return fd;
}

// Waits until fd (none when negative) is readable or stopFd is signalled, or timeoutMs
// (-1: no limit) passes.
// Returns 1 readable, 0 time-out, -1 stop or error.
int WaitReadable(int fd, int stopFd, int timeoutMs) {
    // The stop descriptor comes first so that a count of 1 leaves out a negative fd, which turns
    // the call into a sleep that a stop can interrupt.
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    int n;
    do {
        n = poll(fds, fd < 0 ? 1 : 2, timeoutMs);
    } while (n < 0 && errno == EINTR);
    // Stop wins over data that is ready at the same time. The eventfd is never read, so once
    // signalled it ends every later wait too. A hang-up on fd without data counts as readable, and
    // recv then reports it.
    if (n < 0 || (fds[0].revents & POLLIN)) return -1;
    return n == 0 ? 0 : 1;
}

// Reads exactly n bytes. The delayed acknowledgement is switched off after every receive
// (the kernel re-enables it): the reader writes each message in two pieces, and without
// an immediate acknowledgement of the first the second waits for the delayed one.
bool ReadExactly(int fd, int stopFd, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (WaitReadable(fd, stopFd, -1) != 1) return false;
        ssize_t r = recv(fd, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        // Zero means the reader closed the connection; a message received in part is dropped.
        if (r <= 0) return false;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        got += static_cast<size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would by default end the process.
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

CardSlot::CardSlot(int slotPort, std::string slotHost)
    : port(slotPort), host(std::move(slotHost)) {}

CardSlot::~CardSlot() {
    Remove();
}

bool CardSlot::Insert(std::shared_ptr<Card> card, std::chrono::milliseconds timeout) {
    Remove();
    // The reader may not listen yet (its daemon is starting): try again until it does.
    auto deadline = Clock::now() + timeout;
    // One attempt is made before the deadline is looked at, so a zero timeout still tries once.
    int fd = ConnectOnce(host, port);
    while (fd < 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fd = ConnectOnce(host, port);
    }
    if (fd < 0) return false;
    // Each insertion has its own eventfd, so the signal that ended an earlier one cannot stop this
    // one.
    int stop = eventfd(0, EFD_CLOEXEC);
    std::lock_guard<std::mutex> hold(lock);
    commands.clear();
    restarts = 0;
    // Set under the lock before the thread starts, so a connection that ends at once cannot have
    // its open = false overwritten. The fault settings are not reset here and carry over from
    // earlier insertions.
    open = true;
    stopFd = stop;
    // From here Serve owns fd and closes it, while Remove closes the eventfd.
    server = std::thread(&CardSlot::Serve, this, fd, stop, std::move(card));
    return true;
}

void CardSlot::Remove() {
    std::thread ending;
    int stop;
    {
        std::lock_guard<std::mutex> hold(lock);
        // Thread and descriptor are taken out under the lock, but the join happens outside it:
        // Serve needs the same lock to finish, so joining while holding it would deadlock.
        ending = std::move(server);
        stop = stopFd;
        stopFd = -1;
    }
    // A thread that ended by itself is still joinable, so it is joined and its eventfd closed here
    // as well.
    if (!ending.joinable()) return;
    uint64_t one = 1;
    ssize_t written = write(stop, &one, sizeof one);
    (void)written;
    ending.join();
    // Closed only after the join, because the thread may poll it until then.
    close(stop);
}

bool CardSlot::Inserted() const {
    std::lock_guard<std::mutex> hold(lock);
    return open;
}

bool CardSlot::WaitRemoved(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, timeout, [this] { return !open; });
}

void CardSlot::SetAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> hold(lock);
    answerDelay = delay;
}

void CardSlot::SetOneByteWrites(bool on) {
    std::lock_guard<std::mutex> hold(lock);
    oneByteWrites = on;
}

void CardSlot::SetOneByteAnswers(bool on) {
    std::lock_guard<std::mutex> hold(lock);
    oneByteAnswers = on;
}

void CardSlot::RemoveAfterCommands(int n) {
    std::lock_guard<std::mutex> hold(lock);
    commandsBeforeRemoval = n;
}

std::vector<std::string> CardSlot::Commands() const {
    std::lock_guard<std::mutex> hold(lock);
    return commands;
}

bool CardSlot::WaitCommands(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, timeout, [&] { return commands.size() >= n; });
}

int CardSlot::Restarts() const {
    std::lock_guard<std::mutex> hold(lock);
    return restarts;
}

bool CardSlot::SendFrame(int fd, int stop, const Bytes& payload) {
    std::chrono::milliseconds delay;
    bool byByte;
    {
        std::lock_guard<std::mutex> hold(lock);
        // The settings are copied so that the lock is not held during the delay or the send; a
        // change made meanwhile applies from the next frame.
        delay = answerDelay;
        byByte = oneByteWrites;
    }
    if (delay.count() > 0 && WaitReadable(-1, stop, static_cast<int>(delay.count())) < 0)
        return false;
    // An answer of 90 00 goes out as 00 02 90 00.
    Bytes frame = {static_cast<uint8_t>(payload.size() >> 8),
                   static_cast<uint8_t>(payload.size() & 0xFF)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!byByte) return WriteAll(fd, frame.data(), frame.size());
    for (uint8_t b : frame)
        if (!WriteAll(fd, &b, 1)) return false;
    return true;
}

void CardSlot::Serve(int fd, int stop, std::shared_ptr<Card> card) {
    for (;;) {
        uint8_t header[2];
        if (!ReadExactly(fd, stop, header, 2)) break;
        // Big-endian length: 01 04 means 260 bytes.
        Bytes payload(static_cast<size_t>(header[0] << 8 | header[1]));
        if (!payload.empty() && !ReadExactly(fd, stop, payload.data(), payload.size())) break;
        if (payload.size() == 1) {
            if (payload[0] == 0x04) {
                if (!SendFrame(fd, stop, card->Atr())) break;
            } else if (payload[0] <= 0x02) {
                card->Restart();
                std::lock_guard<std::mutex> hold(lock);
                ++restarts;
            }
            continue;
        }
        bool removeNow;
        bool cut;
        {
            std::lock_guard<std::mutex> hold(lock);
            commands.push_back(ToHex(payload));
            // With n = 2, two commands see 2 and 1 and are answered; the third sees 0 and ends the
            // connection. The counter is then -1, which means never, so the next insertion is not
            // cut short.
            removeNow = commandsBeforeRemoval == 0;
            if (commandsBeforeRemoval >= 0) --commandsBeforeRemoval;
            cut = oneByteAnswers;
        }
        // Waiters are woken before the card answers, so WaitCommands can return while the answer
        // is still pending. A command that triggers the removal is already in the log.
        changed.notify_all();
        if (removeNow) break;
        Bytes answer = card->Answer(payload);
        if (cut && answer.size() > 1) answer.resize(1);
        if (!SendFrame(fd, stop, answer)) break;
    }
    // The connection is closed before open is cleared, so when WaitRemoved returns true after a
    // served insertion, the socket is already shut.
    close(fd);
    {
        std::lock_guard<std::mutex> hold(lock);
        open = false;
    }
    changed.notify_all();
}

}  // namespace pcsc_sim
