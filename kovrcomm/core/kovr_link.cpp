/*
 * Puts the policy around CKOVR's frame operations: argument checks, the error code that stands at
 * the end, and recovery of a TCP session. StartUdp saves host, port and key before OpenSession
 * uses them, and SendCommand comes back to them through Reconnect. m_error refers to the very
 * field the lower layers write, so where it is cleared or overwritten decides what the caller
 * sees.
 */
#include "kovr_link.h"

#include <thread>

namespace kovr {

namespace {

// Caller lengths are checked before the link is touched: a negative count, one above the
// export's limit, or a null buffer with a count give -1.
bool BadLength(const void* buffer, int n, int limit) {
    // Negative counts must stop here because the callers cast n to size_t, where -1 would become a
    // huge length. A null buffer with n = 0 passes.
    return n < 0 || n > limit || (buffer == nullptr && n > 0);
}

constexpr int kNoLimit = 0x7fffffff;
constexpr int kFrameLimit = static_cast<int>(kMaxDataPayload);

}  // namespace

int KovrLink::OpenSerial(int port, int baud) {
    m_kovr.CloseAll();
    m_kovr.SetBaud(baud);
    // Set before the open, so even a failed serial start turns off SendCommand's TCP reconnection.
    m_tcp = 0;
    return m_kovr.Open(kModeSerial, port, 0);
}

int KovrLink::StartComPolling(int port, int baud) {
    m_error = kErrNone;
    return OpenSerial(port, baud);
}

int KovrLink::StartCom(int port, int baud) {
    m_error = kErrNone;
    if (!OpenSerial(port, baud)) return 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (m_kovr.StartCom() == 1) {
            m_error = kErrNone;  // an attempt refused before does not outlive the success
            return 1;
        }
        // The pause also follows the third failure, so three failed attempts add 3 s at the
        // default of 1000 ms.
        std::this_thread::sleep_for(m_kovr.Limits().handshakePause);
    }
    // An attempt that was refused left error 8; the others leave it as it was.
    if (m_error != kErrRefused) m_error = kErrHandshake;
    return 0;
}

int KovrLink::OpenSession() {
    m_kovr.SetHost(m_savedHost);
    m_tcp = 1;
    if (!m_kovr.Open(kModeTcp, 0, m_savedPort)) return 0;
    int16_t result = -1;
    // The order matters: the acknowledgement of the opening command comes before its execution
    // result, and only result 0 opens the session. Any failure here becomes error 7, replacing
    // even the 8 of a refused acknowledgement; a failed connection has already returned above with
    // its own code.
    if (m_kovr.SendCommand(kCmdOpenSession, 0, static_cast<uint32_t>(m_savedKey)) != 1 ||
        m_kovr.RecExeResult(&result, nullptr) != 1 || result != 0) {
        m_error = kErrSession;
        return 0;
    }
    return 1;
}

int KovrLink::StartUdp(uint32_t host, uint16_t port, int key) {
    m_error = kErrNone;
    m_kovr.CloseAll();
    m_savedHost = host;
    m_savedPort = port;
    m_savedKey = key;
    return OpenSession();
}

short KovrLink::SetMachineID(uint16_t id) {
    m_error = kErrNone;
    m_kovr.SetMachineId(id);
    // The same 16 bits read as signed: id 40000 comes back as -25536.
    return static_cast<short>(id);
}

bool KovrLink::Reconnect() {
    m_kovr.DropLink();
    // Cleared after the drop, so that an error recorded while closing is not taken for the outcome
    // of the new connection.
    m_error = kErrNone;
    if (OpenSession()) return true;
    // OpenSession turns session failures into 7, so an 8 seen here comes from the connection
    // itself; everything else is reported as 6.
    m_error = m_error == kErrRefused ? kErrRefused : kErrHandshake;
    return false;
}

int KovrLink::SendCommand(uint16_t command, uint16_t param1, uint32_t param2) {
    m_error = kErrNone;
    if (m_tcp && m_kovr.Status().broken && !Reconnect()) return -1;
    int result = m_kovr.SendCommand(command, param1, param2);
    if (result == 1) m_error = kErrNone;  // a serial attempt refused before the accepted one
    if (result == 1 || !m_tcp) return result;
    // Over TCP both 0 and -1 lead here, so one call can put the same command on the wire twice.
    // The second result is final, with no further reconnection.
    if (!Reconnect()) return -1;
    return m_kovr.SendCommand(command, param1, param2);
}

int KovrLink::RecExeResult(short* result, uint32_t* value) {
    m_error = kErrNone;
    // Received into locals, so the caller's outputs stay untouched on failure.
    int16_t r = 0;
    uint32_t v = 0;
    if (m_kovr.RecExeResult(&r, &v) != 1) return -1;
    if (result) *result = r;
    if (value) *value = v;
    return 1;
}

int KovrLink::SendDataPolling(const void* data, int n) {
    m_error = kErrNone;
    if (BadLength(data, n, kNoLimit)) return -1;
    return m_kovr.SendDataPolling(data, static_cast<size_t>(n));
}

int KovrLink::RecDataPolling(void* buffer, int n) {
    m_error = kErrNone;
    if (BadLength(buffer, n, kNoLimit)) return -1;
    return m_kovr.RecDataPolling(buffer, static_cast<size_t>(n));
}

int KovrLink::SendData(const uint8_t* data, int n) {
    m_error = kErrNone;
    if (BadLength(data, n, kFrameLimit)) return -1;
    return m_kovr.SendData(data, static_cast<size_t>(n));
}

int KovrLink::RecData(uint8_t* buffer, int n) {
    m_error = kErrNone;
    if (BadLength(buffer, n, kFrameLimit)) return -1;
    return m_kovr.RecData(buffer, static_cast<size_t>(n));
}

int KovrLink::SendBigData(const uint8_t* data, int n) {
    m_error = kErrNone;
    if (BadLength(data, n, kNoLimit)) return -1;
    return m_kovr.SendBigData(data, static_cast<size_t>(n));
}

int KovrLink::RecBigData(uint8_t* buffer, int n) {
    m_error = kErrNone;
    if (BadLength(buffer, n, kNoLimit)) return -1;
    return m_kovr.RecBigData(buffer, static_cast<size_t>(n));
}

int KovrLink::ComWakeUp() {
    m_error = kErrNone;
    m_kovr.ComWakeUp();
    return 0;
}

int KovrLink::End() {
    m_error = kErrNone;
    m_kovr.End();
    return 0;
}

int KovrLink::ReceiveAvailable() {
    m_error = kErrNone;
    return m_kovr.ReceiveAvailable();
}

int KovrLink::ReceiveCommand(short* command, short* param1, int* param2) {
    m_error = kErrNone;
    CommandFields fields;
    if (m_kovr.ReceiveCommand(&fields) != 1) return -1;
    // The casts keep the bits, so a field of 0xFFFF reaches the caller as -1.
    if (command) *command = static_cast<short>(fields.command);
    if (param1) *param1 = static_cast<short>(fields.param1);
    if (param2) *param2 = static_cast<int>(fields.param2);
    return 1;
}

}  // namespace kovr
