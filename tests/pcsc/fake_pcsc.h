#pragma once
// A scripted smart-card service for the cases a daemon cannot play: listing failures,
// more readers than vpcd has, answers of any length, a reader that vanishes. It records
// what the manager asked. Set it up before use; only Cancel may come from another thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "pcsc_api.h"

class FakePcsc : public pcsc::PcscApi {
  public:
    // One scripted presence poll: its result, the event state and ATR it reports.
    struct Poll {
        LONG result;
        DWORD eventState;
        std::vector<uint8_t> atr;
    };
    // One scripted transmit: its result and answer bytes.
    struct Answer {
        LONG result;
        std::vector<uint8_t> bytes;
    };

    LONG establishResult = SCARD_S_SUCCESS;
    LONG listResult = SCARD_S_SUCCESS;
    std::vector<std::string> readers = {"Reader A 00 00"};
    LONG connectResult = SCARD_S_SUCCESS;
    LONG reconnectResult = SCARD_S_SUCCESS;
    LONG statusResult = SCARD_S_SUCCESS;
    // Polls are taken in order; with none left a poll times out with the state unchanged.
    std::deque<Poll> polls;
    // Transmits are answered in order; with none left a transmit answers 6D 00.
    std::deque<Answer> answers;
    // Polls block until Cancel (or for their time-out) when set.
    bool blockingPolls = false;

    // --- what the manager did ---
    int established = 0;
    std::vector<SCARDCONTEXT> released;
    std::vector<std::string> polledReaders;
    std::vector<DWORD> pollTimeouts;
    std::vector<DWORD> pollCurrentStates;
    std::vector<std::string> connectedReaders;
    std::vector<SCARDHANDLE> disconnected;
    std::vector<DWORD> reconnectProtocols;
    std::vector<std::string> commands;  // hex of each transmitted command
    std::atomic<int> cancels{0};
    // Blocking polls that waited their whole time-out: no cancel ended them.
    std::atomic<int> pollsTimedOut{0};

    SCARDCONTEXT LiveContext() const { return live; }

    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override;
    LONG ReleaseContext(SCARDCONTEXT context) override;
    LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* size) override;
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override;
    LONG Cancel(SCARDCONTEXT context) override;
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override;
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                   DWORD* activeProtocol) override;
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override;
    LONG Status(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state,
                DWORD* protocol, BYTE* atr, DWORD* atrLength) override;
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, BYTE* answer, DWORD* answerLength) override;

  private:
    SCARDCONTEXT nextContext = 0x5100;
    SCARDCONTEXT live = 0;
    SCARDHANDLE nextCard = 0x7700;
    std::mutex cancelLock;
    std::condition_variable cancelled;
    bool cancelPending = false;
    bool waiting = false;
};
