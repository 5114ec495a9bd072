// The I/O of a client session: receive and cut messages, send the output queue.
#include "core/client_io.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/client.h"
#include "core/message_handler.h"
#include "log/log_file.h"
#include "velt/time_scale.h"

int VELTClient::Receive(MessageHandler& messages) {
    activity = time(nullptr);
    char buffer[kReceiveSize];
    ssize_t n;
    do {
        n = recv(sock, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kReceiveNothing : -1;
    if (n == 0) return 0;
    // The "*" line goes out with the first message the bytes complete (one write for both),
    // or alone when they complete none.
    receiveLog.Received(buffer, static_cast<size_t>(n), input.size());
    bool kept = Frame(buffer, static_cast<size_t>(n), messages);
    receiveLog.EndOfReceive();
    if (!kept) {
        theLog.WriteLine("Client %s dropped: %zu bytes of a message without its end", szPeer,
                         kMaxInputBytes);
        return kReceiveOverflow;
    }
    return static_cast<int>(n);
}

bool VELTClient::Frame(const char* bytes, size_t count, MessageHandler& messages) {
    const char* p = bytes;
    const char* end = bytes + count;
    while (p < end) {
        const char* nul = static_cast<const char*>(memchr(p, '\0', end - p));
        if (input.empty() && p < (nul ? nul : end)) messageBegan = std::chrono::steady_clock::now();
        if (!nul) {
            input.append(p, end - p);
            break;
        }
        input.append(p, nul - p);
        DispatchRequest(messages);
        // A long message leaves a large buffer behind; give it back rather than keep it for
        // the life of the connection.
        if (input.capacity() > kKeptInputCapacity)
            std::string().swap(input);
        else
            input.clear();
        p = nul + 1;
    }
    return input.size() < kMaxInputBytes;
}

void VELTClient::DispatchRequest(MessageHandler& messages) {
    receiveLog.Completed(input.c_str(), input.size());
    messages.HandleMessage(this, input.c_str(), input.size());
}

namespace {

// Texts handed to the socket in one call at most (two parts each: the text and its NUL); the
// lines of the texts a call sent go to the trace log in one write.
const size_t kTextsPerSend = CLogFile::kMaxLinesPerWrite;

// The part of a sent text that its "R" line shows (the log cuts the line there anyway).
std::string LoggedPart(const OutText& text) {
    return text.ToString(CLogFile::kMaxLineText);
}

// Sent texts from this size on are freed after the queue's lock is released: giving a large
// buffer back to the system takes a while, and devices queue events under that lock.
const size_t kFreedOutsideLock = 64 * 1024;

// A text that is not one string (a reply with a large value) is read out into this buffer of
// the sending thread's, one piece per send, and sent from there.
const size_t kPieceBytes = 256 * 1024;
char* PieceBuffer() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kPieceBytes]);
    return buffer.get();
}

}  // namespace

int VELTClient::Flush(bool deferLines) {
    std::vector<OutText> sentLarge;  // destroyed after the lock below is released
    std::lock_guard<std::mutex> g(queueLock);
    if (output.empty()) return 0;
    static const char nul = '\0';
    int total = 0;
    while (!output.empty()) {
        // The queued texts go in one call; each is logged once its first byte has left.
        size_t texts = std::min(output.size(), kTextsPerSend);
        iovec parts[2 * kTextsPerSend];
        int count = 0;
        size_t asked = 0;
        for (size_t i = 0; i < texts; ++i) {
            const OutText& text = output[i].text;
            size_t from = i == 0 ? outputFrontSent : 0;
            if (!text.IsPlain()) {
                // Read out a piece at a time, as the front text and alone; its NUL goes with
                // its last piece.
                if (i > 0) break;
                char* piece = PieceBuffer();
                size_t got = text.Read(from, piece, kPieceBytes);
                parts[count++] = {piece, got};
                asked += got;
                if (from + got < text.Size()) break;
                parts[count++] = {const_cast<char*>(&nul), 1};
                ++asked;
                break;
            }
            const std::string& plain = text.Plain();
            if (from < plain.size()) {
                parts[count].iov_base = const_cast<char*>(plain.data() + from);
                parts[count].iov_len = plain.size() - from;
                ++count;
            }
            parts[count].iov_base = const_cast<char*>(&nul);
            parts[count].iov_len = 1;
            ++count;
            asked += plain.size() + 1 - from;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t n = sendmsg(sock, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // the rest goes later
            return -1;
        }
        total += static_cast<int>(n);
        size_t taken = static_cast<size_t>(n);
        // The lines of the texts whose first byte left in this call, in queue order. A short
        // text sent whole leaves the queue and its line takes it over; of a longer one, or
        // one partly sent, the line gets a copy of what it shows.
        std::string sent[kTextsPerSend];
        size_t lines = 0;
        bool frontLogged = outputFrontSent > 0;
        while (taken > 0) {
            OutText& front = output.front().text;
            size_t size = front.Size();
            size_t left = size + 1 - outputFrontSent;
            if (taken < left) {
                if (!frontLogged) sent[lines++] = LoggedPart(front);
                outputFrontSent += taken;
                break;
            }
            taken -= left;
            outputBytes -= size + 1;
            allOutputBytes.fetch_sub(size + 1, std::memory_order_relaxed);
            if (!frontLogged)
                sent[lines++] = front.IsPlain() && size <= CLogFile::kMaxLineText
                                    ? std::move(front.Plain())
                                    : LoggedPart(front);
            if (!front.IsPlain() || front.Plain().capacity() >= kFreedOutsideLock)
                sentLarge.push_back(std::move(front));
            output.pop_front();
            outputFrontSent = 0;
            frontLogged = false;
        }
        if (lines > 0) {
            if (deferLines) {
                theLog.Defer("R ", sent, lines);
            } else {
                CLogFile::Entry entries[kTextsPerSend];
                for (size_t i = 0; i < lines; ++i) entries[i] = {"R ", sent[i].c_str()};
                theLog.WriteLines(entries, lines);
            }
        }
        queuedTexts.store(output.size(), std::memory_order_release);
        if (static_cast<size_t>(n) < asked) break;  // the socket is full
    }
    return total;
}

void VELTClient::ShutdownSend() {
    shutdown(sock, SHUT_WR);
}

bool VELTClient::IsIdleExpired() {
    if (GetKeepConnection()) return false;
    double idleSeconds = difftime(time(nullptr), activity);
    return idleSeconds * 1000.0 > static_cast<double>(Scaled(kIdleExpiry).count());
}

namespace {

std::atomic<size_t> maxBacklogBytes{kMaxBacklogBytes};
std::atomic<size_t> maxQueuedBytes{kMaxQueuedBytes};

}  // namespace

size_t MaxBacklogBytes() {
    return maxBacklogBytes.load(std::memory_order_relaxed);
}

size_t MaxQueuedBytes() {
    return maxQueuedBytes.load(std::memory_order_relaxed);
}

void SetMaxBacklogBytesForTest(size_t bytes) {
    maxBacklogBytes.store(bytes, std::memory_order_relaxed);
}

void SetMaxQueuedBytesForTest(size_t bytes) {
    maxQueuedBytes.store(bytes, std::memory_order_relaxed);
}

std::chrono::milliseconds MessageTime() {
    return std::max(Scaled(kMessageTime), kMinMessageTime);
}

bool SocketDrained(VELTClient& client) {
    int waiting = 0;
    if (ioctl(client.GetSocket(), FIONREAD, &waiting) != 0) return false;
    return waiting == 0;
}

size_t BacklogBytes(VELTClient& client) {
    std::lock_guard<std::mutex> g(client.queueLock);
    if (client.output.empty()) return 0;
    return client.outputBytes - (client.output.front().text.Size() + 1);
}

bool HasQueuedOutput(VELTClient& client) {
    return client.HasOutput();
}
