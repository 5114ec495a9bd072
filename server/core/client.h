#pragma once
// The server's record of one connected peer: a client accepted on the listening socket, or
// the outbound link. It owns the peer's socket, gathers the bytes of the current message,
// queues the texts to send, remembers the devices whose response the peer awaits and holds
// the peer's event subscriptions.
//
// Lock order: driver list, client list, a client's pending lock, a client's queue lock,
// trace log. Failures are raised as ERRCODE values (throw ERR_...; catch (ERRCODE)).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/receive_log.h"
#include "core/subscription.h"
#include "protocol/out_text.h"
#include "velt/errcode.h"
#include "velt/parameter.h"

class MessageHandler;
class VELTDriver;

// One queued text. Events may be dropped by ClearQueue; replies never are.
struct QueuedText {
    OutText text;
    bool isEvent;
    std::chrono::steady_clock::time_point queuedAt;
};

class VELTClient {
  public:
    // peer: the accepted peer's address, or nullptr for the outbound link.
    VELTClient(int socket, const sockaddr_in* peer);
    // Closes the socket.
    virtual ~VELTClient();

    VELTClient(const VELTClient&) = delete;
    VELTClient& operator=(const VELTClient&) = delete;

    // Output queue (any thread). Enqueue queues a reply (or the link's greeting), EnqueueEvent
    // an event; both wake the I/O pump through the enqueue hook. A text handed over as a
    // temporary (or moved) is queued without a copy.
    void Enqueue(OutText text);
    void EnqueueEvent(std::string text);
    // Drops the queued events (never a reply, never a text partly sent already).
    void ClearQueue();
    bool HasOutput() const;
    // A copy of the queued texts, front first.
    std::vector<std::string> QueuedTexts() const;
    // When the text at the front of the queue, the output that has waited longest unsent,
    // was queued; false when nothing is queued.
    bool OldestQueuedAt(std::chrono::steady_clock::time_point& at) const;
    // Bytes queued on all clients together: a running total that changes with each client's
    // outputBytes, under that client's queue lock.
    static size_t AllOutputBytes();

    // Pending responses (I/O pump; RemovePending from any thread).
    void AddPending(VELTDriver* driver);
    bool RemovePending(VELTDriver* driver);
    bool IsPending(VELTDriver* driver) const;
    // Collects every finished response of the pending devices as GenericResponse texts;
    // true when the output queue is not empty.
    bool BuildResponses();
    // Builds the reply for one response handed over by a device and queues it. The
    // parameters are read, not changed.
    void QueueResponse(VELTDriver* driver, const char* action, VECTOR_PARAMETERS& params, int code);
    // Brings a response parameter into the form it is sent in: with binaryWanted, a value's
    // bytes as text in the client's encoding (type becomes the encoding).
    void ConvertParameter(PARAMETER* param, bool binaryWanted);

    void SetKeepConnection(bool keep) { bKeep = keep; }
    bool GetKeepConnection() const { return bKeep; }
    bool IsRemote() const { return bLink; }
    int GetEncoding() const { return iEncoding; }
    void SetEncoding(int encoding) { iEncoding = encoding; }
    const char* GetPeer() const { return szPeer; }
    int GetSocket() const { return sock; }

    // Subscriptions (any thread; under the queue lock).
    void AddSubscription(int deviceId);
    void RemoveSubscription(int deviceId);
    // Each raises ERR_NOT_REQUESTED when the peer has no subscription for the device.
    void RegisterEvents(int deviceId, const char* events);
    void UnregisterEvents(int deviceId, const char* events);
    bool IsSubscribed(int deviceId, const char* event);
    bool HasSubscription(int deviceId) const;

    // I/O of the client (the I/O pump; implemented with the pump). Receive reads what the
    // socket holds and frames it; Frame cuts bytes into messages, each handed to the
    // handler as it is completed (false: the current message passed kMaxInputBytes
    // without its end; Receive logs it).
    int Receive(MessageHandler& messages);
    bool Frame(const char* bytes, size_t count, MessageHandler& messages);
    // The peer has begun a message and not ended it yet.
    bool MessageOpen() const { return !input.empty(); }
    // The sender is dropped: the trace line of what its unfinished message left out.
    void LogDropped() { receiveLog.Dropped(); }
    // Sends what the queue holds; a text's "R" trace line is written once its first byte
    // has left (a text still queued, which an Invoke may drop, was never logged as sent).
    // With deferLines the lines wait in the log for its next write (CLogFile::Defer): the
    // pump writes them at the latest when its pass ends.
    int Flush(bool deferLines = false);
    void ShutdownSend();
    bool IsIdleExpired();

    // Function called (outside the client's locks) with the client after a text was queued
    // on it, so the pump sends it.
    static void SetEnqueueNotify(void (*notify)(VELTClient*));

    // Fields the pump's I/O works on.
    int sock;
    std::string input;  // bytes of the current message since the last NUL
    // When the first byte of the current message came (while input is not empty).
    std::chrono::steady_clock::time_point messageBegan{};
    std::deque<QueuedText> output;  // under queueLock
    size_t outputFrontSent = 0;     // bytes of output.front() already sent; under queueLock
    size_t outputBytes = 0;         // bytes of every queued text; under queueLock
    mutable std::mutex queueLock;   // guards output and the subscriptions
    // output.size() and pending.size(), written under their locks and read without them.
    std::atomic<size_t> queuedTexts{0};
    std::atomic<size_t> pendingCount{0};
    time_t activity;  // creation, then every receive
    // The pump's own marks: listed among the clients it must look at (see ready_clients.h),
    // its socket known to be full (output stays queued until the socket reports room), the
    // socket watched for room, and since when queued output has not moved.
    std::atomic<bool> markedReady{false};
    bool socketFull = false;
    bool watchingOutput = false;
    bool stalled = false;
    std::chrono::steady_clock::time_point stalledSince{};
    // The message whose age the pump watches (its messageBegan), and whether a wake is set
    // for the time it may take.
    std::chrono::steady_clock::time_point watchedBegan{};
    bool ageWatched = false;

  private:
    static std::atomic<size_t> allOutputBytes;

    void Push(OutText text, bool isEvent);
    void DispatchRequest(MessageHandler& messages);

    ReceiveLog receiveLog;  // the "*" and "Q" lines of what the peer sends

    std::map<int, std::unique_ptr<Subscripcion>> subscriptions;  // under queueLock
    // One bit per device id modulo 64 for every subscription held, written under queueLock
    // and read without it: a clear bit means no subscription for any device of that bit.
    std::atomic<uint64_t> subscribedBits{0};
    std::vector<VELTDriver*> pending;  // under pendingLock
    mutable std::mutex pendingLock;
    bool bKeep = false;
    bool bLink;
    char szPeer[24];
    int iEncoding = ENC_HEXA;
};
