// The library's exports: each forwards to the one link of the process, built when the
// library is loaded (nothing is opened then) and destroyed, closing the link, when it is
// unloaded.
#include <cstdlib>

#include "kovr_link.h"
#include "kovrcomm.h"

namespace {

// The link's waits at full length times VELT_TIME_SCALE (above 0, at most 1; else 1), read
// once at load.
double LoadTimeScale() {
    const char* text = getenv("VELT_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0.0) || v > 1.0) return 1.0;
    return v;
}

std::chrono::milliseconds Scale(std::chrono::milliseconds full, double scale) {
    auto ms = static_cast<long long>(static_cast<double>(full.count()) * scale);
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

kovr::LinkLimits ScaledLimits() {
    double scale = LoadTimeScale();
    kovr::LinkLimits full;
    kovr::LinkLimits limits;
    limits.frame = Scale(full.frame, scale);
    limits.handshake = Scale(full.handshake, scale);
    limits.handshakePause = Scale(full.handshakePause, scale);
    limits.tcp = Scale(full.tcp, scale);
    return limits;
}

kovr::KovrLink g_link(ScaledLimits());

}  // namespace

extern "C" {

int GetLastErrorX(void) {
    return g_link.GetLastError();
}
int StartComPollingX(int port, int baud) {
    return g_link.StartComPolling(port, baud);
}
int StartComX(int port, int baud) {
    return g_link.StartCom(port, baud);
}
int StartUdpX(uint32_t host, uint16_t port, int key) {
    return g_link.StartUdp(host, port, key);
}
short SetMachineIDX(uint16_t machineId) {
    return g_link.SetMachineID(machineId);
}
int SendCommandX(uint16_t command, uint16_t param1, uint32_t param2) {
    return g_link.SendCommand(command, param1, param2);
}
int RecExeResultX(short* result, uint32_t* value) {
    return g_link.RecExeResult(result, value);
}
int SendDataPollingX(const void* data, int n) {
    return g_link.SendDataPolling(data, n);
}
int RecDataPollingX(void* buffer, int n) {
    return g_link.RecDataPolling(buffer, n);
}
int SendDataX(const uint8_t* data, int n) {
    return g_link.SendData(data, n);
}
int RecDataX(uint8_t* buffer, int n) {
    return g_link.RecData(buffer, n);
}
int SendBigDataX(const uint8_t* data, int n) {
    return g_link.SendBigData(data, n);
}
int RecBigDataX(uint8_t* buffer, int n) {
    return g_link.RecBigData(buffer, n);
}
int ComWakeUpX(void) {
    return g_link.ComWakeUp();
}
int EndX(void) {
    return g_link.End();
}
int ReceiveAvailableX(void) {
    return g_link.ReceiveAvailable();
}
int ReceiveCommandX(short* command, short* param1, int* param2) {
    return g_link.ReceiveCommand(command, param1, param2);
}

}  // extern "C"
