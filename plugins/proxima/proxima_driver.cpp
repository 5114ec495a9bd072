/*
 * Runs a serial card reader as a state machine that process() advances by one step per call. With
 * the port closed it tries to open it, when ready it takes a request, and while reading or writing
 * it sends one command and judges one answer. A failed pass leaves the state alone, so the next
 * call repeats the command until PassFailed() gives up. The card number and the failure count
 * carry the request from call to call. readConfig() has to run before Open(), which uses the port
 * number it stores.
 */
#include "proxima_driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "card_number.h"
#include "debug_out.h"
#include "param_text.h"
#include "velt/time_scale.h"

namespace proxima {

namespace {

constexpr int kOpenRetryMs = 1000;
constexpr int kIdlePauseMs = 100;
constexpr int kReadWaitMs = 500;
constexpr int kWriteWaitMs = 1500;
constexpr int kReadTries = 5;
constexpr int kReadPauseMs = 200;
constexpr int kFailedPasses = 10;

// The whole text of a request value (ParamText cuts at its buffer's size).
bool RequestText(VECTOR_PARAMETERS& params, const char* name, std::string& text) {
    text.assign(64, '\0');
    for (;;) {
        if (!ParamText(params, name, &text[0], text.size())) return false;
        const size_t length = strlen(text.c_str());
        // A text that fills the buffer may have been cut, so it is read again with twice the room:
        // 63 characters in 64 bytes lead to a second read with 128, while 62 are accepted at once.
        if (length + 1 < text.size()) {
            text.resize(length);
            return true;
        }
        text.assign(text.size() * 2, '\0');
    }
}

}  // namespace

void MyDriver::readConfig() {
    int value = 0;
    // A missing setting leaves the port number as it was.
    if (pHost->getInt(szDeviceName, "Puerto", &value)) configuredPort = value;
}

void MyDriver::fin(int) {
    port.Close();
}

// On failure the state stays 0, so the next process() call tries again after the one-second pause.
void MyDriver::Open() {
    if (!port.OpenCom(configuredPort) || !port.Configure(9600, true)) {
        port.Close();
        Pause(ScaledMs(kOpenRetryMs));
        return;
    }
    DebugOutF("Proxima::process() : CONNECTED COM%d\n", configuredPort);
    state = 1;
    pHost->sendEvent(iDeviceId, "CONNECTED", nullptr, nullptr);
    Pause(kIdlePauseMs);
}

void MyDriver::TakeRequest() {
    VECTOR_PARAMETERS params;
    if (!waitRequest(params, true)) return;
    std::string text;
    if (RequestText(params, "Tarjeta", text)) cardNumber = ParseCardText(text.c_str());
    // Failures are counted per request, so a new one starts with its full ten passes.
    failures = 0;
    const char* action = RequestName();
    if (strcmp(action, "WriteCard") == 0) {
        // A number the reader cannot hold is never sent, not even in part.
        if (Writable(cardNumber))
            state = 3;
        else
            setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
    } else if (strcmp(action, "ReadCard") == 0) {
        state = 2;
    } else {
        setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    }
}

void MyDriver::process() {
    // A cancel drops the current request but keeps state 0, because the port still has to be
    // opened. The flag is cleared before TakeRequest(), otherwise the next request's first pass
    // would count as cancelled.
    if (bCancelCommand) {
        if (state.load() != 0) state = 1;
        bCancelCommand = false;
    }
    // Taken ahead of the switch, so a valid request gets its first pass in this same call.
    if (state.load() == 1) TakeRequest();
    Outcome outcome = kDone;
    switch (state.load()) {
        case 0:
            Open();
            return;
        case 1:
            Pause(kIdlePauseMs);
            return;
        case 2: {
            VECTOR_PARAMETERS response;
            outcome = ReadPass(response);
            // A cancel that arrives during the exchange suppresses even a good answer. The state
            // is then left for the next call to reset.
            if (outcome == kDone && !Cancelled()) {
                state = 1;
                setResponse(response, ERR_OK);
            }
            break;
        }
        case 3:
            outcome = WritePass();
            if (outcome == kDone && !Cancelled()) {
                state = 1;
                setResponse(lstEmptyParameters, ERR_OK);
            }
            break;
        default:
            state = 1;
            return;
    }
    // A cancelled pass ends here; the next pass sees the cancel (or the worker stops).
    if (outcome == kFailed) PassFailed();
}

MyDriver::Outcome MyDriver::Send(const char* bytes, size_t size) {
    if (Cancelled()) return kCancelled;
    SerialStatus status;
    // Old input is dropped before writing, so a late answer to an earlier pass cannot be taken for
    // the answer to this command.
    if (!port.Status(status) || !port.DiscardInput()) return kFailed;
    return port.Write(bytes, size) == size ? kDone : kFailed;
}

// Besides the reads themselves, a silent reader costs 500 + 5 x 200 = 1500 ms for a read pass and
// 1500 + 5 x 200 = 2500 ms for a write pass, as the last short read is followed by a pause too.
MyDriver::Outcome MyDriver::Receive(int waitMs, char* answer, size_t size) {
    if (!OperationPause(waitMs, true)) return kCancelled;
    for (int i = 0; i < kReadTries; ++i) {
        if (Cancelled()) return kCancelled;
        const long n = port.Read(answer, size);
        if (n < 0) return kFailed;
        if (static_cast<size_t>(n) == size) return kDone;
        // A short read's bytes are dropped.
        if (!OperationPause(kReadPauseMs, true)) return kCancelled;
    }
    return kFailed;
}

MyDriver::Outcome MyDriver::ReadPass(VECTOR_PARAMETERS& response) {
    Outcome outcome = Send(kReadCommand, strlen(kReadCommand));
    char answer[kReadAnswerLength];
    if (outcome == kDone) outcome = Receive(kReadWaitMs, answer, sizeof answer);
    if (outcome != kDone) return outcome;
    uint64_t number = 0;
    if (!CardFromAnswer(answer, number)) return kFailed;
    char text[24];
    // Ten hexadecimal digits give at most 1099511627775, 13 decimal digits, which fits the buffer.
    snprintf(text, sizeof text, "%" PRIu64, number);
    AddTextParameter(response, "Tarjeta", text);
    return kDone;
}

MyDriver::Outcome MyDriver::WritePass() {
    const std::string command = WriteCommand(cardNumber);
    Outcome outcome = Send(command.data(), command.size());
    char answer[kWriteAnswerLength];
    if (outcome == kDone) outcome = Receive(kWriteWaitMs, answer, sizeof answer);
    if (outcome != kDone) return outcome;
    // Compares the three answer bytes only, leaving out the terminating zero of kWritten.
    return memcmp(answer, kWritten, sizeof answer) == 0 ? kDone : kFailed;
}

void MyDriver::PassFailed() {
    // Failures one to nine return with the state still at 2 or 3, which makes process() send the
    // command again. The tenth ends the request.
    if (++failures < kFailedPasses) return;
    DebugOutF("Proxima::process() : %s failed %d times\n", RequestName(), failures);
    state = 1;
    setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
}

}  // namespace proxima

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new proxima::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "UNIQUE");
    AddTextParameter(info, "Maker", "GPW100");
}
