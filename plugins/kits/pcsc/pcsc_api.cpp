/*
 * Forwards each call of the PcscApi interface to the matching pcsc-lite function and hands its
 * result code back unchanged. The object holds no state, so contexts and card handles remain the
 * caller's to release. SystemPcsc gives out the one instance, created on first use.
 */
#include "pcsc_api.h"

#include <new>

namespace pcsc {

namespace {

class SystemPcscApi final : public PcscApi {
  public:
    LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) override {
        // The two null arguments are reserved by the PC/SC interface.
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }
    LONG ReleaseContext(SCARDCONTEXT context) override { return SCardReleaseContext(context); }
    LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* size) override {
        // A null group list asks for the readers of all groups.
        return SCardListReaders(context, nullptr, names, size);
    }
    LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                         DWORD count) override {
        return SCardGetStatusChange(context, timeoutMs, states, count);
    }
    // Must be callable while another thread is blocked in GetStatusChange on this context, so no
    // lock may be put around these calls.
    LONG Cancel(SCARDCONTEXT context) override { return SCardCancel(context); }
    LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                 SCARDHANDLE* card, DWORD* activeProtocol) override {
        return SCardConnect(context, reader, shareMode, protocols, card, activeProtocol);
    }
    LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                   DWORD* activeProtocol) override {
        return SCardReconnect(card, shareMode, protocols, initialization, activeProtocol);
    }
    LONG Disconnect(SCARDHANDLE card, DWORD disposition) override {
        return SCardDisconnect(card, disposition);
    }
    LONG Status(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state,
                DWORD* protocol, BYTE* atr, DWORD* atrLength) override {
        return SCardStatus(card, readerNames, readerLength, state, protocol, atr, atrLength);
    }
    LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                  DWORD commandLength, BYTE* answer, DWORD* answerLength) override {
        // The null argument is the receive protocol header, which the caller does not get back.
        // answerLength carries the buffer's capacity in and the number of bytes received out.
        return SCardTransmit(card, sendPci, command, commandLength, nullptr, answer, answerLength);
    }
};

}  // namespace

PcscApi& SystemPcsc() {
    // Never destroyed: a wake call left running on a thread of its own (one the service
    // never answered) may still use it while the library's objects go at unload or exit.
    alignas(SystemPcscApi) static unsigned char storage[sizeof(SystemPcscApi)];
    // Placement new into static storage registers no destructor, and the initialisation of a local
    // static runs once even when several threads make the first call together.
    static PcscApi* const api = new (storage) SystemPcscApi;
    return *api;
}

}  // namespace pcsc
