#pragma once
// The smart-card service calls the reader manager makes, behind one interface: the real
// service is pcsc-lite; tests put a scripted service in its place where a daemon cannot
// play the case (listing failures, more readers than a daemon has).
#include <winscard.h>

namespace pcsc {

class PcscApi {
  public:
    virtual ~PcscApi() = default;

    virtual LONG EstablishContext(DWORD scope, SCARDCONTEXT* context) = 0;
    virtual LONG ReleaseContext(SCARDCONTEXT context) = 0;
    // names: multi-string buffer of *size characters; *size becomes the length used.
    virtual LONG ListReaders(SCARDCONTEXT context, char* names, DWORD* size) = 0;
    virtual LONG GetStatusChange(SCARDCONTEXT context, DWORD timeoutMs, SCARD_READERSTATE* states,
                                 DWORD count) = 0;
    // Ends a GetStatusChange waiting in another thread on the same context.
    virtual LONG Cancel(SCARDCONTEXT context) = 0;
    virtual LONG Connect(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                         SCARDHANDLE* card, DWORD* activeProtocol) = 0;
    virtual LONG Reconnect(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                           DWORD* activeProtocol) = 0;
    virtual LONG Disconnect(SCARDHANDLE card, DWORD disposition) = 0;
    virtual LONG Status(SCARDHANDLE card, char* readerNames, DWORD* readerLength, DWORD* state,
                        DWORD* protocol, BYTE* atr, DWORD* atrLength) = 0;
    virtual LONG Transmit(SCARDHANDLE card, const SCARD_IO_REQUEST* sendPci, const BYTE* command,
                          DWORD commandLength, BYTE* answer, DWORD* answerLength) = 0;
};

// The process's pcsc-lite.
PcscApi& SystemPcsc();

}  // namespace pcsc
