#pragma once
// The fingerprint controller's commands as Dactyl sends them through libKOVRCOMM.so, and
// the exchange of one command with its result and data phase. Callers hold the library
// lock: the link is one per process.
#include <cstdint>

namespace dactyl {

enum ControllerCommand : uint16_t {
    CMD_CONNECT_TEST = 0x1001,
    CMD_SEND_IMAGE = 0x100A,
    CMD_MATCH_TEMPLATE = 0x100D,
    CMD_READ_TEMPLATE = 0x100E,
    CMD_DELETE_USER = 0x1010,
    CMD_ENROLL_START = 0x1012,
    CMD_ENROLL_STEP = 0x1013,
    CMD_ENROLL_END = 0x1014,
    CMD_GET_USER_COUNT = 0x1017,
    CMD_GET_FREE_USER_ID = 0x1018,
    CMD_CHECK_USER_ID = 0x1019,
};

// Link failures.
constexpr int kSendFailed = -101;
constexpr int kReceiveFailed = -102;
constexpr int kUserCapacity = 8000;

// What one command gave.
struct CommandOutcome {
    // A link failure, a negative or positive execution result, or (after a result of 0) the
    // value.
    int code = kSendFailed;
    // The command ran to its end with results of 0: the first one, and for a command with
    // data the data moved whole and, after data sent, the second result. Only then does a
    // receive buffer hold data of this command.
    bool completed = false;
};

// One command; `param` travels in both parameters (param1 cut to 16 bits). Data goes out,
// or comes in, only after a first result of 0: any other first result (a positive one
// too) ends the command there, without its data.
CommandOutcome Command(uint16_t command, uint32_t param, const uint8_t* send = nullptr,
                       int sendLength = 0, uint8_t* receive = nullptr, int receiveLength = 0);
// The same, giving only the code.
int ExecCommand(uint16_t command, uint32_t param, const uint8_t* send = nullptr, int sendLength = 0,
                uint8_t* receive = nullptr, int receiveLength = 0);
// The result of the last command, library-wide.
int LastCommandResult();

// The controller address checked and converted: a dotted IPv4 address and a port of 1 to
// 65535. False when either is not valid (nothing is dialled then).
bool ControllerAddress(const char* servidor, const char* puerto, uint32_t& host, uint16_t& port);
// Closes any link and opens a session (machine id 1) with the key.
bool OpenSession(uint32_t host, uint16_t port, int key);

}  // namespace dactyl
