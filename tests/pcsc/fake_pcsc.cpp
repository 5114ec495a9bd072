/*
 * Plays a smart-card service from scripts: a call records what it was asked, then returns the
 * result set for it or the next entry of a queue. Contexts and cards are plain counters, and only
 * the newest context counts as live until it is released. Polls and transmits use up their queues
 * from the front and fall back to a quiet default when these are empty. In blocking mode a poll
 * waits on a condition variable that Cancel signals from another thread, and cancelLock guards the
 * two flags they share.
 */
#include "fake_pcsc.h"

#include <chrono>
#include <cstring>

#include "pcsc_hex.h"

using namespace pcsc;

LONG FakePcsc::EstablishContext(DWORD, SCARDCONTEXT* context) {
    ++established;
    if (establishResult != SCARD_S_SUCCESS) return establishResult;
    live = ++nextContext;
    *context = live;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::ReleaseContext(SCARDCONTEXT context) {
    released.push_back(context);
    // The handle is logged before this check, so released also lists refused releases.
    if (context != live) return SCARD_E_INVALID_HANDLE;
    live = 0;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::ListReaders(SCARDCONTEXT, char* names, DWORD* size) {
    if (listResult != SCARD_S_SUCCESS) return listResult;
    std::string multi;
    // Each name ends in a zero byte and one more closes the list. With no readers the list is that
    // single zero byte.
    for (const std::string& r : readers) multi += r + '\0';
    multi += '\0';
    if (multi.size() > *size) return SCARD_E_INSUFFICIENT_BUFFER;
    memcpy(names, multi.data(), multi.size());
    *size = static_cast<DWORD>(multi.size());
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                               DWORD) {
    // With no context held, live is 0, so a zero handle would match without the second test.
    if (context != live || context == 0) return SCARD_E_INVALID_HANDLE;
    polledReaders.push_back(states[0].szReader ? states[0].szReader : "(none)");
    pollTimeouts.push_back(timeoutMs);
    pollCurrentStates.push_back(states[0].dwCurrentState);
    // A cancelled poll returns here and leaves the script untouched. A poll that waits its time
    // out goes on to take the next entry.
    if (blockingPolls) {
        std::unique_lock<std::mutex> hold(cancelLock);
        waiting = true;
        bool woken = cancelled.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [this] { return cancelPending; });
        waiting = false;
        cancelPending = false;
        if (woken) return SCARD_E_CANCELLED;
        if (timeoutMs > 0) ++pollsTimedOut;
    }
    if (polls.empty()) {
        // Clears the changed bit, so a caller that passes PRESENT with CHANGED gets PRESENT back.
        states[0].dwEventState =
            states[0].dwCurrentState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        return SCARD_E_TIMEOUT;
    }
    Poll next = polls.front();
    polls.pop_front();
    // A failing entry is already used up here, and the caller's state stays as it was.
    if (next.result != SCARD_S_SUCCESS && next.result != SCARD_E_TIMEOUT) return next.result;
    states[0].dwEventState = next.eventState;
    states[0].cbAtr = static_cast<DWORD>(next.atr.size());
    if (!next.atr.empty()) memcpy(states[0].rgbAtr, next.atr.data(), next.atr.size());
    return next.result;
}

LONG FakePcsc::Cancel(SCARDCONTEXT) {
    ++cancels;
    std::lock_guard<std::mutex> hold(cancelLock);
    // As the real service: a cancel reaches only a poll that is waiting.
    if (waiting) cancelPending = true;
    cancelled.notify_all();
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Connect(SCARDCONTEXT, const char* reader, DWORD, DWORD, SCARDHANDLE* card,
                       DWORD* activeProtocol) {
    connectedReaders.push_back(reader);
    if (connectResult != SCARD_S_SUCCESS) return connectResult;
    *card = ++nextCard;
    *activeProtocol = SCARD_PROTOCOL_T0;
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Reconnect(SCARDHANDLE, DWORD, DWORD protocols, DWORD, DWORD* activeProtocol) {
    reconnectProtocols.push_back(protocols);
    *activeProtocol = SCARD_PROTOCOL_T0;
    return reconnectResult;
}

LONG FakePcsc::Disconnect(SCARDHANDLE card, DWORD) {
    disconnected.push_back(card);
    return SCARD_S_SUCCESS;
}

LONG FakePcsc::Status(SCARDHANDLE, char*, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*) {
    return statusResult;
}

LONG FakePcsc::Transmit(SCARDHANDLE, const SCARD_IO_REQUEST*, const BYTE* command,
                        DWORD commandLength, BYTE* answer, DWORD* answerLength) {
    // Two digits for each byte and a terminator: a 5-byte command needs 11 characters.
    std::vector<char> hex(2 * commandLength + 1);
    bytesToHex(static_cast<int>(commandLength), hex.data(), command);
    commands.push_back(hex.data());
    Answer next = answers.empty() ? Answer{SCARD_S_SUCCESS, {0x6D, 0x00}} : answers.front();
    if (!answers.empty()) answers.pop_front();
    if (next.result != SCARD_S_SUCCESS) return next.result;
    // On entry answerLength is the room in the caller's buffer; on success it becomes the length
    // of the answer.
    if (next.bytes.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
    if (!next.bytes.empty()) memcpy(answer, next.bytes.data(), next.bytes.size());
    *answerLength = static_cast<DWORD>(next.bytes.size());
    return SCARD_S_SUCCESS;
}
