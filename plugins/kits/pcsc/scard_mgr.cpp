/*
 * Opens a context of the smart-card service, keeps the readers it lists, and uses them to watch
 * for a card and exchange APDUs with it. SCardOpen comes first, since it sets the context and the
 * list that the other steps draw on. Polling works on readerState alone and needs no connection;
 * SCardConnectCard produces the card handle that SCardReset and TransmitApdu use, and GetCardUID
 * chains all three. The context, the wake flag and the poll counters are shared with waking
 * threads, so they are atomic or guarded by pollLock.
 */
#include "scard_mgr.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pcsc {

namespace {

// The service's results are 32-bit codes; pcsc-lite widens them to long.
uint32_t Code(LONG rv) {
    return static_cast<uint32_t>(rv);
}
// Narrowing first keeps the printed number the same whatever the width of long: 0x80100002 becomes
// -2146435070.
long SignedCode(LONG rv) {
    return static_cast<int32_t>(Code(rv));
}

const char* NameOrEmpty(const char* name) {
    return name ? name : "";
}

}  // namespace

CSCardmgr::CSCardmgr(PcscApi& pcsc) : api(pcsc) {
    snprintf(errorText, sizeof errorText, "%s", "No error.");
    // A null szReader marks that no poll has been made yet; WaitForCardChange and
    // SCardGetDeviceStatus both test it.
    memset(&readerState, 0, sizeof readerState);
    memset(readerNames, 0, sizeof readerNames);
}

CSCardmgr::~CSCardmgr() {
    ReleaseContext();
    readers.Clear();
}

// Text beyond 1023 characters is cut. The lock keeps ErrorText, called from other threads, from
// copying a half-written message.
void CSCardmgr::SetError(const char* format, ...) {
    std::lock_guard<std::mutex> hold(errorLock);
    va_list args;
    va_start(args, format);
    vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
}

std::string CSCardmgr::ErrorText() const {
    std::lock_guard<std::mutex> hold(errorLock);
    return errorText;
}

void CSCardmgr::ReleaseContext() {
    SCARDCONTEXT held = context.load();
    if (held == 0) return;
    // The card handle was obtained through this context, so both are dropped together; when the
    // release fails both are kept.
    if (api.ReleaseContext(held) == SCARD_S_SUCCESS) {
        context.store(0);
        card = 0;
    }
}

bool CSCardmgr::SCardOpen(const char* readerName) {
    // szReader points at a name inside an entry of the list cleared below. Resetting it first also
    // makes the next poll start again from the empty state.
    readerState.szReader = nullptr;
    ReleaseContext();
    // A context the service would not release is forgotten: it ended with the old service.
    context.store(0);
    card = 0;

    SCARDCONTEXT made = 0;
    LONG rv = api.EstablishContext(SCARD_SCOPE_USER, &made);
    lastResult = Code(rv);
    if (rv != SCARD_S_SUCCESS) {
        SetError("Function SCardEstablishContext returned 0x%08X error code.", Code(rv));
        return false;
    }
    context.store(made);

    // The size is both input and output: the previous open left the listed length here, so the
    // full capacity must be set again.
    readerNamesSize = sizeof readerNames;
    rv = api.ListReaders(made, readerNames, &readerNamesSize);
    lastResult = Code(rv);
    if (rv != SCARD_S_SUCCESS) {
        SetError("No reader available. (%x)", Code(rv));
        ReleaseContext();
        context.store(0);
        return false;
    }

    readers.Clear();
    size_t used = readerNamesSize < sizeof readerNames ? readerNamesSize : sizeof readerNames;
    size_t at = 0;
    // The names lie one after another, each ended by a zero, with an empty name closing the list:
    // in "A\0B\0\0" the scan visits 0 and 2 and stops at 4. The bound on used ends it even when
    // the closing zero is absent.
    while (at < used && readerNames[at] != '\0') {
        size_t length = strnlen(readerNames + at, used - at);
        SCReader reader;
        // A name the element cannot hold whole could not address its reader: left out.
        if (length < sizeof reader.name) {
            memcpy(reader.name, readerNames + at, length);
            reader.name[length] = '\0';
            readers.Add(&reader);
        }
        at += length + 1;
    }
    // FindReader falls back to the first entry, so an unknown name still opens; only an empty list
    // ends here in failure.
    if (FindReader(readerName) != nullptr) return true;
    ReleaseContext();
    context.store(0);
    return false;
}

// The comparison is case-sensitive. A null name counts as empty, which no listed entry can be, so
// it selects the first reader.
SCReader* CSCardmgr::FindReader(const char* readerName) {
    const char* wanted = NameOrEmpty(readerName);
    int count = readers.Count();
    for (int i = 0; i < count; ++i) {
        SCReader* reader = readers.Get(i);
        if (reader && strcmp(reader->name, wanted) == 0) return reader;
    }
    return readers.Get(0);
}

// Wait raises polling and then reads wakePending, while a waker sets wakePending and then reads
// polling. With both in that order at least one side sees the other, so a wake is either found
// here or followed up by WakeUntilPollEnds.
LONG CSCardmgr::Wait(SCARD_READERSTATE* state, DWORD timeoutMs, bool takeWake) {
    // Marked first, so that a waker that sees no wait under way knows the flag below is
    // still to be read.
    polling.store(true);
    // This stays the result when a pending wake makes the probe skip the service.
    LONG rv = SCARD_E_CANCELLED;
    if (takeWake) {
        if (wakePending.exchange(false)) timeoutMs = 0;
        rv = api.GetStatusChange(context.load(), timeoutMs, state, 1);
    } else if (!wakePending.load()) {
        rv = api.GetStatusChange(context.load(), timeoutMs, state, 1);
    }
    {
        // The count changes under the lock that the waker's condition is tested under; otherwise
        // the notification could fall between its test and its sleep.
        std::lock_guard<std::mutex> hold(pollLock);
        polling.store(false);
        ++pollEnds;
    }
    pollEnded.notify_all();
    return rv;
}

LONG CSCardmgr::PollOnce(DWORD timeoutMs) {
    return Wait(&readerState, timeoutMs, true);
}

void CSCardmgr::WaitForCardChange(DWORD ms) {
    if (readerState.szReader == nullptr || context.load() == 0) return;
    // A copy: the next poll still finds the change and reports it as its own.
    SCARD_READERSTATE probe = readerState;
    // The probe carries the state the last poll acknowledged, so the wait ends when the reader
    // differs from it. Its result is dropped.
    Wait(&probe, ms, false);
}

bool CSCardmgr::SCardGetDeviceStatus(const char* readerName, char* atrHex, BYTE* atrBytes,
                                     int* atrLength) {
    SCReader* reader = FindReader(readerName);
    if (reader == nullptr) {
        SetError("Reader (%s) not found", NameOrEmpty(readerName));
        return false;
    }
    // Starting from "empty" makes a card that is already in the reader count as a change, so the
    // first poll returns at once with it. Later polls stay on this entry, whatever name is passed,
    // until SCardOpen resets the pointer.
    if (readerState.szReader == nullptr) {
        readerState.szReader = reader->name;
        readerState.dwCurrentState = SCARD_STATE_EMPTY;
        readerState.dwEventState = SCARD_STATE_EMPTY;
    }

    LONG rv = PollOnce(pollMs.load());
    // A wake ends the wait early; the state is then read once more without waiting, so
    // the poll reports what a time-out would have.
    for (int i = 0; i < 3 && rv == SCARD_E_CANCELLED; ++i) {
        wakePending.store(false);
        rv = PollOnce(0);
    }
    // A time-out only means that nothing changed, so it counts as a good poll.
    if (rv != SCARD_S_SUCCESS && rv != SCARD_E_TIMEOUT) {
        pollOk.store(0, std::memory_order_release);
        SetError("SCardGetStatusChange Error: %ld", SignedCode(rv));
        return false;
    }

    pollOk.store(1, std::memory_order_release);
    // Acknowledges what was seen; without this the next poll would return at once for the same
    // change.
    readerState.dwCurrentState = readerState.dwEventState;
    if (readerState.dwEventState & SCARD_STATE_PRESENT) {
        cardPresent.store(1, std::memory_order_release);
        DWORD length = readerState.cbAtr;
        // With a length outside this range the card still counts as present, but the caller's ATR
        // buffers stay untouched.
        if (length >= 1 && length <= static_cast<DWORD>(kAtrMax)) {
            bytesToHex(static_cast<int>(length), atrHex, readerState.rgbAtr);
            *atrLength = static_cast<int>(length);
            memcpy(atrBytes, readerState.rgbAtr, length);
        }
    } else {
        cardPresent.store(0, std::memory_order_release);
    }
    return true;
}

bool CSCardmgr::SCardConnectCard(const char* readerName) {
    SCReader* reader = FindReader(readerName);
    if (reader == nullptr) {
        SetError("Reader (%s) not found", NameOrEmpty(readerName));
        return false;
    }
    if (card != 0) {
        api.Disconnect(card, SCARD_LEAVE_CARD);
        card = 0;
    }
    // Connecting into a local leaves card at 0 after a failure.
    SCARDHANDLE made = 0;
    LONG rv = api.Connect(context.load(), reader->name, SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &made, &activeProtocol);
    lastResult = Code(rv);
    if (rv != SCARD_S_SUCCESS) {
        SetError("Cannot connect to this reader(Err: 0x%08x", Code(rv));
        return false;
    }
    card = made;
    return true;
}

// The name is only checked against the list; the reset acts on the card connected last. T=0 alone
// is asked for because TransmitApdu sends with the T=0 header.
bool CSCardmgr::SCardReset(const char* readerName) {
    if (FindReader(readerName) == nullptr) {
        SetError("SCardReset: Reader (%s) not found", NameOrEmpty(readerName));
        return false;
    }
    DWORD protocol = 0;
    LONG rv =
        api.Reconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_RESET_CARD, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        SetError("SCardReset:SCardReconnect.Error(0x%08X)", Code(rv));
        return false;
    }
    char name[260];
    DWORD nameLength = sizeof name;
    DWORD state = 0;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    // Only the result matters here: it shows that the card is still reachable after the reset. The
    // values read are dropped.
    rv = api.Status(card, name, &nameLength, &state, &protocol, atr, &atrLength);
    if (rv != SCARD_S_SUCCESS) {
        SetError("SCardReset:SCardStatus.Error(0x%08X)", Code(rv));
        return false;
    }
    return true;
}

LONG CSCardmgr::TransmitApdu(const char* apduHex, char* answerHex, size_t answerCap, BYTE* sw1,
                             BYTE* sw2) {
    *sw1 = 0;
    *sw2 = 0;
    BYTE answer[1024];
    memset(answer, 0, sizeof answer);
    const char* apdu = NameOrEmpty(apduHex);
    int characters = static_cast<int>(strlen(apdu));
    // Two digits make one byte, so "FFCA000000" gives 5 bytes in a buffer of 6. The spare byte
    // keeps the buffer non-empty for an empty command.
    std::vector<BYTE> command(static_cast<size_t>(characters / 2) + 1);
    hexToBytes(apdu, command.data(), characters);

    DWORD answerLength = sizeof answer;
    LONG rv = api.Transmit(card, SCARD_PCI_T0, command.data(), static_cast<DWORD>(characters / 2),
                           answer, &answerLength);
    if (rv == SCARD_S_SUCCESS && answerLength == 1) rv = SCARD_F_INTERNAL_ERROR;
    // Needs two characters per data byte and a terminator: 9 bytes received are 7 of data and 2 of
    // status, so 15 characters. Testing for 2 bytes first keeps the unsigned subtraction from
    // wrapping.
    if (rv == SCARD_S_SUCCESS && answerLength >= 2 && 2 * (answerLength - 2) + 1 > answerCap)
        rv = SCARD_E_INSUFFICIENT_BUFFER;
    if (rv != SCARD_S_SUCCESS) {
        SetError("SCardTransmit.Error(0x%08X): %s", Code(rv), apdu);
        return rv;
    }
    // Nothing at all: no answer to hand out.
    if (answerLength < 2) return SCARD_S_SUCCESS;
    bytesToHex(static_cast<int>(answerLength - 2), answerHex, answer);
    *sw1 = answer[answerLength - 2];
    *sw2 = answer[answerLength - 1];
    return SCARD_S_SUCCESS;
}

bool CSCardmgr::TransmitApduAndCheckResponse(const char* apduHex, char* answerHex, size_t answerCap,
                                             BYTE wantSw1, int wantSw2, BYTE* sw1Out,
                                             BYTE* sw2Out) {
    BYTE sw1 = 0;
    BYTE sw2 = 0;
    LONG rv = TransmitApdu(apduHex, answerHex, answerCap, &sw1, &sw2);
    if (sw1Out) *sw1Out = sw1;
    if (sw2Out) *sw2Out = sw2;
    // A failed transmit leaves both bytes at 0, so it fails against a wanted status such as 90 00,
    // and the message below replaces the transmit's own text.
    bool matches = sw1 == wantSw1 && (wantSw2 == kAnySw2 || sw2 == wantSw2);
    if (matches) return true;
    BYTE shownSw2 = wantSw2 == kAnySw2 ? 0xFF : static_cast<BYTE>(wantSw2);
    SetError(
        "TransmitApduAndCheckResponse: Error checking response for command '%s' : SW check "
        "value (%02X%02X)  : SW real value (%02X%02X) (Err: 0x%08X)",
        NameOrEmpty(apduHex), wantSw1, shownSw2, sw1, sw2, Code(rv));
    return false;
}

bool CSCardmgr::GetCardUID(const char* readerName, char* uidHex, size_t uidCap) {
    if (!SCardConnectCard(readerName) || !SCardReset(readerName)) return false;
    // Zero-filled, so an answer without data reads as an empty string; the extra character covers
    // a uidCap of 0.
    std::vector<char> answer(uidCap + 1, '\0');
    if (!TransmitApduAndCheckResponse("FFCA000000", answer.data(), uidCap, 0x90, 0x00))
        return false;
    size_t characters = strlen(answer.data());
    if (characters == 0) {
        SetError("GetCardUID: empty UID");
        return false;
    }
    // Moves whole pairs, not single digits: "04A1B2" becomes "B2A104". The transmit has already
    // checked that the text and its terminator fit uidCap.
    for (size_t i = 0; i + 1 < characters; i += 2) {
        uidHex[characters - 2 - i] = answer[i];
        uidHex[characters - 1 - i] = answer[i + 1];
    }
    uidHex[characters] = '\0';
    return true;
}

void CSCardmgr::Wake() {
    // The flag goes up before the cancel, so a poll that has not yet begun its wait finds it.
    wakePending.store(true);
    // The service drops a cancel that comes in the instant its wait begins; the poll then
    // runs its normal time, as without a wake.
    SCARDCONTEXT held = context.load();
    if (held != 0) api.Cancel(held);
}

void CSCardmgr::WakeUntilPollEnds(int tries, std::chrono::milliseconds spacing) {
    Wake();
    std::unique_lock<std::mutex> hold(pollLock);
    // No wait under way: the next one finds the wake flag.
    if (!polling.load()) return;
    // The count identifies this one wait. The polling flag could already be true again for the
    // next wait by the time this thread runs.
    const uint64_t seen = pollEnds;
    for (int i = 0; i < tries; ++i) {
        if (pollEnded.wait_for(hold, spacing, [&] { return pollEnds != seen; })) return;
        // Wait needs this lock to report its end, so it is not held during the call into the
        // service.
        hold.unlock();
        SCARDCONTEXT held = context.load();
        if (held != 0) api.Cancel(held);
        hold.lock();
    }
}

}  // namespace pcsc
