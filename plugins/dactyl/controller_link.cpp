/*
 * Runs one controller command over the process-wide link: the command goes out, its execution
 * result comes back, and a data phase follows only a result of 0. Command and ExecCommand both
 * pass through Exchange and leave their code in one shared atomic, so a caller can ask afterwards
 * how the last command ended. A session has to be opened first, with the host-order address and
 * port that ControllerAddress produces.
 */
#include "controller_link.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "kovrcomm.h"

namespace dactyl {

namespace {

std::atomic<int> lastResult{0};

CommandOutcome Exchange(uint16_t command, uint32_t param, const uint8_t* send, int sendLength,
                        uint8_t* receive, int receiveLength) {
    if (SendCommandX(command, static_cast<uint16_t>(param), param) != 1) return {kSendFailed};
    short result = 0;
    uint32_t value = 0;
    if (RecExeResultX(&result, &value) != 1) return {kReceiveFailed};
    if (result != 0) return {result};
    // Receiving takes precedence: when both buffers are given, the send data stays unsent.
    if (receive && receiveLength > 0) {
        if (RecBigDataX(receive, receiveLength) != 1) return {kReceiveFailed};
        return {static_cast<int>(value), true};
    }
    if (send && sendLength > 0) {
        if (SendBigDataX(send, sendLength) != 1) return {kSendFailed};
        if (RecExeResultX(&result, &value) != 1) return {kReceiveFailed};
        if (result != 0) return {result};
    }
    return {static_cast<int>(value), true};
}

}  // namespace

CommandOutcome Command(uint16_t command, uint32_t param, const uint8_t* send, int sendLength,
                       uint8_t* receive, int receiveLength) {
    const CommandOutcome outcome =
        Exchange(command, param, send, sendLength, receive, receiveLength);
    // Link failures are stored too, which lets FindUserId tell a broken link from a refused user
    // id.
    lastResult = outcome.code;
    return outcome;
}

int ExecCommand(uint16_t command, uint32_t param, const uint8_t* send, int sendLength,
                uint8_t* receive, int receiveLength) {
    return Command(command, param, send, sendLength, receive, receiveLength).code;
}

int LastCommandResult() {
    return lastResult;
}

bool ControllerAddress(const char* servidor, const char* puerto, uint32_t& host, uint16_t& port) {
    in_addr address{};
    if (inet_pton(AF_INET, servidor, &address) != 1) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would reject
    // a good port.
    errno = 0;
    const long number = strtol(puerto, &end, 10);
    if (end == puerto || errno != 0 || number < 1 || number > 65535) return false;
    host = ntohl(address.s_addr);
    port = static_cast<uint16_t>(number);
    return true;
}

bool OpenSession(uint32_t host, uint16_t port, int key) {
    EndX();
    SetMachineIDX(1);
    return StartUdpX(host, port, key) == 1;
}

}  // namespace dactyl
