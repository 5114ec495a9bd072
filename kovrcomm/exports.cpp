// The library's exports: each forwards to the one link of the process, built when the
// library is loaded (nothing is opened then) and destroyed, closing the link, when it is
// unloaded.
#include "kovr_link.h"
#include "kovrcomm.h"
#include "velt/time_scale.h"

namespace {

// The link's waits at full length times VELT_TIME_SCALE, read at load.
kovr::LinkLimits ScaledLimits() {
    const kovr::LinkLimits full;
    kovr::LinkLimits limits;
    limits.frame = Scaled(full.frame);
    limits.handshake = Scaled(full.handshake);
    limits.handshakePause = Scaled(full.handshakePause);
    limits.tcp = Scaled(full.tcp);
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
