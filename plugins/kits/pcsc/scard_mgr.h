#pragma once
// CSCardmgr: the PC/SC reader manager of one PC/SC device. It holds a context of the
// smart-card service, lists the readers and picks the configured one by name, polls it for
// card presence (500 ms at most) keeping the last ATR, connects to and resets the card,
// sends command APDUs written as hex text and reads the card's UID.
//
// One manager belongs to one device and all its operations run on that device's worker
// thread, except the three readers of the device's status (CardPresent, PollOk,
// ErrorText) and Wake, which any thread may call.
//
// Every failing step leaves a readable text in the error text ("No error." until the first
// failure); nothing throws and nothing is retried here.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "dnie_read.h"
#include "pcsc_api.h"
#include "pcsc_hex.h"
#include "velt/parameter.h"

namespace pcsc {

// One listed reader: its name as the service gives it, slot suffix included.
class SCReader : public WObjReferenciable {
  public:
    char name[260];
    SCReader() { name[0] = '\0'; }
};

class CSCardmgr {
  public:
    static constexpr int kReaderCapacity = 10;
    // Size of a buffer for the hex text of the longest ATR the service hands out.
    static constexpr size_t kAtrHexSize = 2 * MAX_ATR_SIZE + 1;
    static constexpr int kAtrMax = MAX_ATR_SIZE;
    // The longest wait of a presence poll (SetPollMs may shorten it).
    static constexpr DWORD kPollMs = 500;
    // TransmitApduAndCheckResponse: compare SW1 only.
    static constexpr int kAnySw2 = -1;

    explicit CSCardmgr(PcscApi& api = SystemPcsc());
    CSCardmgr(const CSCardmgr&) = delete;
    CSCardmgr& operator=(const CSCardmgr&) = delete;
    virtual ~CSCardmgr();

    // New context and reader list (a context still held is released first); true when a
    // reader to work with exists. A failed open holds no context.
    bool SCardOpen(const char* readerName);
    // The reader named exactly readerName, else the first one, else none.
    SCReader* FindReader(const char* readerName);
    // The longest wait of the presence polls from now on (kPollMs at first; 0 is taken as 1).
    void SetPollMs(DWORD ms) { pollMs.store(ms > 0 ? ms : 1); }
    // One presence poll of up to 500 ms, or what SetPollMs set (less after Wake). With a card,
    // atrHex (at least kAtrHexSize characters), atrBytes (at least kAtrMax bytes) and atrLength
    // receive its ATR; without one they are left as they are.
    bool SCardGetDeviceStatus(const char* readerName, char* atrHex, BYTE* atrBytes, int* atrLength);
    // Shared connection to the card, T=0 or T=1 (an earlier connection is ended first,
    // leaving the card as it is).
    bool SCardConnectCard(const char* readerName);
    // Resets the connected card (continuing with T=0 only) and checks that it answers.
    bool SCardReset(const char* readerName);
    // Sends one command APDU. On success answerHex (answerCap characters) holds the answer
    // without its status word, and sw1, sw2 the status word; an empty answer writes nothing
    // and leaves sw1, sw2 at 0. A lone byte is no answer: it fails with
    // SCARD_F_INTERNAL_ERROR. An answer that does not fit answerCap fails with
    // SCARD_E_INSUFFICIENT_BUFFER. A failure writes nothing. Returns the service's result.
    LONG TransmitApdu(const char* apduHex, char* answerHex, size_t answerCap, BYTE* sw1, BYTE* sw2);
    // TransmitApdu, then the status word must be wantSw1 wantSw2 (with wantSw2 kAnySw2 only
    // SW1 is compared); otherwise, a failed transmit included, the error text becomes the
    // status-word check message and the result is false. sw1, sw2 (optional) receive the
    // status word.
    bool TransmitApduAndCheckResponse(const char* apduHex, char* answerHex, size_t answerCap,
                                      BYTE wantSw1, int wantSw2, BYTE* sw1 = nullptr,
                                      BYTE* sw2 = nullptr);
    // Connect, reset and GET DATA: uidHex (uidCap characters) receives the UID with its last
    // byte first. A card that answers no UID bytes fails ("GetCardUID: empty UID") and
    // leaves uidHex as it was.
    bool GetCardUID(const char* readerName, char* uidHex, size_t uidCap);

    // The ATR of the last poll is the electronic identity card's.
    bool IsDNIe() const;
    // Reads the identity card in the reader into record (zeroed by the caller): connect,
    // reset, the certificate's first bytes (number and names), a second reset and the
    // document-number file. True when the number and the names were read; the document
    // number is optional and may stay empty (the error text then tells why, when a card
    // answer was wrong).
    bool ReadDNIe(const char* readerName, DNIeData* record);
    // Card-name code of an ATR (0 when not recognised).
    static int GetCardType(int atrLength, const BYTE* atr);
    // Appends the card name of the ATR's code to text (capacity cap, cut to fit).
    static void GetCardName(char* text, size_t cap, int atrLength, const BYTE* atr);
    // Releases the context when one is held; on success none is held afterwards.
    void ReleaseContext();

    // Ends a presence poll that is waiting, or makes the next one return at once: for a
    // device woken by a request, a cancel or its stop. Any thread. A wake that comes in the
    // instant the service begins its wait can be lost there; that poll then runs its
    // normal time, as without a wake.
    void Wake();

    // Wake, then the same again every `spacing` while the wait that was under way goes on
    // (a cancel the service dropped), at most `tries` times: the caller may be held that
    // long, so it is a thread of the device's own.
    void WakeUntilPollEnds(int tries = 25,
                           std::chrono::milliseconds spacing = std::chrono::milliseconds(20));

    // The next presence poll reports the reader's state without waiting for a change.
    // Worker thread.
    void PollAtOnce() { wakePending.store(true); }
    // Waits up to ms for the reader's state to change from what the last poll saw, without
    // taking the change: the next poll reports it. A wake ends the wait too (and is left for
    // the next poll). Worker thread; nothing is waited for before the first poll.
    void WaitForCardChange(DWORD ms);

    // The last successful poll saw a card. Any thread.
    bool CardPresent() const { return cardPresent.load(std::memory_order_acquire) != 0; }
    // The last poll succeeded. Any thread.
    bool PollOk() const { return pollOk.load(std::memory_order_acquire) != 0; }
    // A copy of the error text. Any thread.
    std::string ErrorText() const;
    // Result of the last context, listing or connect call.
    uint32_t LastResult() const { return lastResult; }
    bool HasContext() const { return context.load(std::memory_order_acquire) != 0; }
    // The reader state of the polls (the last ATR among others).
    const SCARD_READERSTATE& ReaderState() const { return readerState; }
    int ReaderCount() const { return readers.Count(); }
    const SCReader* Reader(int index) const { return readers.Get(index); }

  private:
    void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // One wait of the service on state; takeWake: a pending wake is taken and makes it not
    // wait, else a pending wake skips it and stays pending.
    LONG Wait(SCARD_READERSTATE* state, DWORD timeoutMs, bool takeWake);
    LONG PollOnce(DWORD timeoutMs);

    PcscApi& api;
    LSTRef<SCReader, kReaderCapacity> readers;
    mutable std::mutex errorLock;
    char errorText[1024];
    uint32_t lastResult = 0;
    std::atomic<uint32_t> cardPresent{0};
    std::atomic<uint32_t> pollOk{0};
    SCARD_READERSTATE readerState;
    char readerNames[1024];
    DWORD readerNamesSize = sizeof readerNames;
    DWORD activeProtocol = 0;
    std::atomic<SCARDCONTEXT> context{0};
    SCARDHANDLE card = 0;
    std::atomic<bool> wakePending{false};
    std::atomic<DWORD> pollMs{kPollMs};
    // A wait of the service is under way; pollEnds counts the ended ones (under pollLock).
    std::atomic<bool> polling{false};
    std::mutex pollLock;
    std::condition_variable pollEnded;
    uint64_t pollEnds = 0;
};

}  // namespace pcsc
