#pragma once
// Limits of a client's I/O and the checks the pump makes with them (the I/O operations
// themselves are members of VELTClient).
#include <chrono>
#include <cstddef>

class VELTClient;

// A peer whose current message grows to this many bytes without its NUL is dropped.
const size_t kMaxInputBytes = 1024 * 1024;
// Capacity of a client's input buffer kept between messages; a larger one is freed.
const size_t kKeptInputCapacity = 64 * 1024;
// Queued output beyond the text being sent that makes a peer count as lost.
const size_t kMaxBacklogBytes = 16 * 1024 * 1024;
// Output queued for all clients together (every queued byte, the texts being sent
// included) past which the client whose output has waited longest unsent is dropped. The
// outbound link is never the one dropped.
const size_t kMaxQueuedBytes = 256 * 1024 * 1024;
// A peer whose socket takes no byte for this long while output waits is lost (scaled by
// VELT_TIME_SCALE).
const std::chrono::milliseconds kStallLimit(60000);
// A client idle for longer than this is released (scaled by VELT_TIME_SCALE).
const std::chrono::milliseconds kIdleExpiry(300000);

// Bytes read from a peer's socket at most per receive (the pump reads each peer once per
// pass).
const size_t kReceiveSize = 1024;
// A message still incomplete this long after its first byte (scaled by VELT_TIME_SCALE, never
// below kMinMessageTime) drops its sender, once the server has read every byte it sent.
const std::chrono::milliseconds kMessageTime(60000);
const std::chrono::milliseconds kMinMessageTime(5000);
std::chrono::milliseconds MessageTime();

// Receive's result when the socket had nothing to read after all (not a loss).
const int kReceiveNothing = -2;
// Receive's result when the peer's message passed kMaxInputBytes (a loss; Frame gives false).
const int kReceiveOverflow = -3;

// The two output bounds in force: kMaxBacklogBytes and kMaxQueuedBytes, unless a test set
// others.
size_t MaxBacklogBytes();
size_t MaxQueuedBytes();
// For tests only: smaller bounds, so that a test reaches them with little traffic.
void SetMaxBacklogBytesForTest(size_t bytes);
void SetMaxQueuedBytesForTest(size_t bytes);

// The peer's socket holds no byte that the server has not read.
bool SocketDrained(VELTClient& client);

// Bytes queued on the client beyond the text at the front of its queue.
size_t BacklogBytes(VELTClient& client);
// The client has queued output (the front text may be partly sent).
bool HasQueuedOutput(VELTClient& client);
// A lost client's devices are freed for other clients (an action running for it goes on)
// and its subscriptions to them dropped.
void ReleaseDevicesOf(VELTClient* client);
