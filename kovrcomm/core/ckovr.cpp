/*
 * Exchanges commands, acknowledgements, results and data frames with a controller over a serial
 * port or a TCP socket. Open records the mode, and Put and Get use it to pick the link, so the
 * framed methods above them are the same for both. Received frames are checked against m_machineId
 * before their fields are used. Large blocks go through EachFrame as a series of SendData or
 * RecData calls. The framed calls return 1 for success and -1 for failure, while waiting for an
 * acknowledgement can also give 0.
 */
#include "ckovr.h"

namespace kovr {

int CKOVR::Open(int mode, int serialPort, uint16_t tcpPort) {
    // Set before the link is opened, so End and DropLink act on this link even after a failed
    // Open.
    m_mode = mode;
    if (mode == kModeSerial) return m_com.Open(serialPort, m_baud) == 1 ? 1 : 0;
    return m_sock.Connect(m_host, tcpPort) == 1 ? 1 : 0;
}

void CKOVR::End() {
    if (m_mode == kModeSerial)
        m_com.Close();
    else
        m_sock.Close();
}

// Closes both links whatever the mode, which also reaches one left open when Open was called again
// with another mode.
void CKOVR::CloseAll() {
    m_com.Close();
    m_sock.Close();
}

// Differs from End only for TCP, where the socket is closed with CloseHard.
void CKOVR::DropLink() {
    if (m_mode == kModeSerial)
        m_com.Close();
    else
        m_sock.CloseHard();
}

bool CKOVR::Put(const uint8_t* frame, size_t n) {
    int sent = m_mode == kModeSerial ? m_com.Write(frame, n) : m_sock.Send(frame, n);
    // A partly sent frame counts as failure.
    return sent >= 0 && static_cast<size_t>(sent) == n;
}

// Returns 0 only on the serial link, when the limit passes first. For TCP the limit is not used,
// and a result of 0 or less becomes -1.
int CKOVR::Get(uint8_t* buffer, size_t n, std::chrono::milliseconds serialLimit) {
    if (m_mode == kModeSerial) return m_com.WaitRead(buffer, n, Deadline(serialLimit));
    int r = m_sock.Receive(buffer, n);
    return r > 0 ? r : -1;
}

// On the serial link the frame is sent up to three times, until one is accepted; a refusal is
// repeated just like silence or a bad answer. TCP gets one attempt. The result is that of the last
// attempt.
int CKOVR::SendCommand(uint16_t command, uint16_t param1, uint32_t param2) {
    uint8_t frame[kCommandFrameSize];
    BuildCommandFrame(frame, m_machineId, command, param1, param2);
    int attempts = m_mode == kModeSerial ? 3 : 1;
    int result = -1;
    for (int i = 0; i < attempts; ++i) {
        result = Put(frame, sizeof frame) ? WaitAck(m_limits.frame) : -1;
        if (result == 1) break;
    }
    return result;
}

int CKOVR::WaitAck(std::chrono::milliseconds serialLimit) {
    uint8_t frame[kAckFrameSize];
    int got = Get(frame, sizeof frame, serialLimit);
    if (got == 0) return 0;
    uint16_t status = 0;
    if (got < 0 ||
        CheckAckFrame(frame, static_cast<size_t>(got), m_machineId, &status) != FrameCheck::Ok)
        return -1;
    if (status == kAckAccepted) return 1;
    // Silence and refusal both return 0; the error in m_status tells them apart.
    if (status == kAckRefused) m_status.error = kErrRefused;
    return 0;
}

int CKOVR::RecExeResult(int16_t* result, uint32_t* value) {
    uint8_t frame[kResultFrameSize];
    int got = Get(frame, sizeof frame, m_limits.frame);
    ResultFields fields;
    if (got <= 0 ||
        CheckResultFrame(frame, static_cast<size_t>(got), m_machineId, &fields) != FrameCheck::Ok)
        return -1;
    // Either pointer may be null when the caller does not need that field.
    if (result) *result = fields.result;
    if (value) *value = fields.value;
    return 1;
}

int CKOVR::ReceiveCommand(CommandFields* fields) {
    uint8_t frame[kCommandFrameSize];
    int got = Get(frame, sizeof frame, m_limits.frame);
    if (got <= 0 ||
        CheckCommandFrame(frame, static_cast<size_t>(got), m_machineId, fields) != FrameCheck::Ok)
        return -1;
    return 1;
}

int CKOVR::SendData(const uint8_t* data, size_t n) {
    // Keeps the frame within the fixed buffer below; longer blocks go through SendBigData.
    if (n > kMaxDataPayload) return -1;
    uint8_t frame[kMaxDataFrameSize];
    size_t size = BuildDataFrame(frame, m_machineId, data, n);
    return Put(frame, size) ? 1 : -1;
}

int CKOVR::RecData(uint8_t* buffer, size_t n) {
    if (n > kMaxDataPayload) return -1;
    uint8_t frame[kMaxDataFrameSize];
    // The whole frame is requested at once, so n must be the exact payload size the controller
    // sends.
    size_t size = n + kDataFrameOverhead;
    int got = Get(frame, size, m_limits.frame);
    if (got <= 0 ||
        CheckDataFrame(frame, static_cast<size_t>(got), n, m_machineId) != FrameCheck::Ok)
        return -1;
    // The payload starts at byte 4 of the frame. The caller's buffer is written only after the
    // check has passed.
    for (size_t i = 0; i < n; ++i) buffer[i] = frame[4 + i];
    return 1;
}

namespace {

// Runs step(offset, size) for each frame of an n-byte block; -1 at the first that fails.
template <class Step>
int EachFrame(size_t n, Step step) {
    size_t done = 0;
    for (size_t i = 0, frames = DataFrameCount(n); i < frames; ++i) {
        size_t chunk = DataFrameChunk(n, i);
        if (step(done, chunk) != 1) return -1;
        done += chunk;
    }
    return 1;
}

}  // namespace

// A failure stops the series, but the frames before it have already been sent.
int CKOVR::SendBigData(const uint8_t* data, size_t n) {
    return EachFrame(n, [&](size_t at, size_t size) { return SendData(data + at, size); });
}

int CKOVR::RecBigData(uint8_t* buffer, size_t n) {
    return EachFrame(n, [&](size_t at, size_t size) { return RecData(buffer + at, size); });
}

// Writes the bytes as they are, without a frame or acknowledgement, and only on the serial link.
int CKOVR::SendDataPolling(const void* data, size_t n) {
    if (m_mode != kModeSerial) return -1;
    int written = m_com.Write(static_cast<const uint8_t*>(data), n);
    return written >= 0 && static_cast<size_t>(written) == n ? 1 : -1;
}

int CKOVR::RecDataPolling(void* buffer, size_t n) {
    if (m_mode != kModeSerial) return -1;
    // CCom::Read does not wait: with fewer than n bytes queued it gives 0, reported here as -1.
    // Those bytes stay queued, so the caller can ask again.
    int got = m_com.Read(static_cast<uint8_t*>(buffer), n);
    return got >= 0 && static_cast<size_t>(got) == n ? 1 : -1;
}

// Makes a single attempt, unlike SendCommand, and waits by the handshake limit instead of the
// frame limit.
int CKOVR::StartCom() {
    uint8_t frame[kCommandFrameSize];
    BuildCommandFrame(frame, m_machineId, kCmdStartCom, 0, 0);
    if (!Put(frame, sizeof frame)) return -1;
    return WaitAck(m_limits.handshake);
}

// Reports only on TCP; in serial mode the answer is 0 even when bytes are waiting.
int CKOVR::ReceiveAvailable() const {
    return m_mode == kModeTcp && m_sock.Readable() ? 1 : 0;
}

}  // namespace kovr
