#include "pcsc_device.h"

#include <cstring>

#include "debug_out.h"
#include "velt/time_scale.h"

namespace pcsc_device {

namespace {

// A read polls this many times more after its first poll found no card.
constexpr int kReadRetries = 8;
// Pause between two polls of a read that found no card.
constexpr int kReadPauseMs = 400;
// Pause before the next open of a reader that could not be opened.
constexpr int kOpenRetryMs = 5000;
// Longest wait of one presence poll.
constexpr int kPollMs = 500;

}  // namespace

PcscDevice::PcscDevice(VeltServer* server, int id, const char* name, const char* pluginName,
                       pcsc::PcscApi& api)
    : CDriverSkeleton(server, id, name),
      pCardMgr(new pcsc::CSCardmgr(api)),
      plugin(pluginName),
      relay([this] { pCardMgr->WakeUntilPollEnds(); }) {
    static_assert(sizeof szAtrHex >= pcsc::CSCardmgr::kAtrHexSize, "ATR hex text");
    static_assert(sizeof abAtr >= pcsc::CSCardmgr::kAtrMax, "ATR bytes");
    pCardMgr->SetPollMs(static_cast<DWORD>(ScaledMs(kPollMs)));
    // A request, a cancel or the stop ends the presence poll under way at once. The call
    // into the smart-card service is made on the relay's thread: a service that does not
    // answer cannot hold up the server's thread.
    SetWakeHook([this] { relay.Signal(); });
}

PcscDevice::~PcscDevice() {
    SetWakeHook(nullptr);
    RequestStop();
    relay.Signal();
    const bool ended = WaitWorker(iWorkerStopWaitMs.load());
    // A worker or a wake call that did not end still uses the manager: it is left to them.
    if (!relay.Stop() || !ended) return;
    pCardMgr->ReleaseContext();
    delete pCardMgr;
    pCardMgr = nullptr;
}

void PcscDevice::Event(const char* name, const char* value) {
    if (pHost) pHost->sendEvent(iDeviceId, name, value, nullptr);
}

int PcscDevice::getStatus(VECTOR_PARAMETERS& status) {
    const int state = iState;
    if (state == ST_NOT_INITIALIZED) {
        AddTextParameter(status, "Value", "Error");
        AddTextParameter(status, "Error", pCardMgr->ErrorText().c_str());
        return 1;
    }
    if (state == ST_READY) {
        AddTextParameter(status, "Value", "Ready");
    } else {
        DebugOutF("%s::getStatus() :  status=busy\n", plugin);
        AddTextParameter(status, "Value", "Busy");
    }
    AddTextParameter(status, "TarjetaON", pCardMgr->CardPresent() ? "1" : "0");
    return 1;
}

bool PcscDevice::Ready() {
    DebugOutF("%s::Ready()\n", plugin);
    return iState != ST_NOT_INITIALIZED;
}

void PcscDevice::inicio(int) {
    char name[sizeof szReaderName] = "";
    int size = sizeof name;
    if (pHost && pHost->getString(szDeviceName, "NAME", name, &size)) {
        name[sizeof name - 1] = '\0';
        memcpy(szReaderName, name, sizeof szReaderName);
    }
    AutoScan();
}

void PcscDevice::fin(int) {
    // The stop's wake may still be running on the relay's thread: no wake comes any more,
    // and the relay ends (joined) before the context goes and before finish returns, so
    // nothing of the device runs on once the library may be unloaded.
    SetWakeHook(nullptr);
    if (!relay.Stop()) {
        // A call into the service that never came back: the library stays loaded and the
        // manager is left to that call (the destructor keeps it too).
        iState = ST_NOT_INITIALIZED;
        return;
    }
    pCardMgr->ReleaseContext();
    iState = ST_NOT_INITIALIZED;
}

bool PcscDevice::AutoScan() {
    if (pCardMgr->SCardOpen(szReaderName)) {
        DebugOutF("%s - %s::AutoScan(): ret TRUE : status = ST_READY\n", szReaderName, plugin);
        iState = ST_READY;
        return true;
    }
    DebugOutF("%s::AutoScan(): ret FALSE : status = ST_NOT_INITIALIZED\n", plugin);
    iState = ST_NOT_INITIALIZED;
    return false;
}

void PcscDevice::process() {
    if (bCancelCommand) {
        DebugOutF("%s::process() :  bCancelCommand --> switch from ST_NOT_INI to ST_READY\n",
                  plugin);
        // The request given up is never answered and never taken again; one that replaced
        // it is taken below, in this pass.
        AbandonRequest();
        if (iState != ST_NOT_INITIALIZED) iState = ST_READY;
        bCancelCommand = false;
    }
    if (iState == ST_READY) TakeRequest();

    VECTOR_PARAMETERS list;
    switch (iState) {
        case ST_NOT_INITIALIZED:
            if (!AutoScan()) {
                DebugOutF("%s::process() :  ST_NOT_INITIALIZED : AutoScan returned false\n",
                          plugin);
                Pause(ScaledMs(kOpenRetryMs));
                return;
            }
            Event("CONNECTED");
            iState = ST_READY;
            GetDeviceStatus(list, false);
            return;
        case ST_READY:
            GetDeviceStatus(list, false);
            return;
        case ST_READING_CARD:
        case ST_READING_DOCUMENT:
        case ST_READING_ALL:
            ReadingPass();
            return;
        default:
            // ST_WRITING_CARD is never entered.
            iState = ST_READY;
            return;
    }
}

void PcscDevice::TakeRequest() {
    // A read whose reader failed before it saw a card kept its request: it starts over.
    if (*RequestName() != '\0') {
        StartRead(RequestName());
        return;
    }
    VECTOR_PARAMETERS params;
    if (waitRequest(params, true)) StartRead(RequestName());
}

void PcscDevice::StartRead(const char* action) {
    iRetries = 0;
    if (strcmp(action, "ReadCard") == 0) {
        iState = ST_READING_CARD;
    } else if (strcmp(action, "ReadDocument") == 0) {
        iState = ST_READING_DOCUMENT;
    } else if (strcmp(action, "ReadAll") == 0) {
        iState = ST_READING_ALL;
    } else {
        // "WriteCard" included: nothing is written to cards.
        setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    }
}

void PcscDevice::ReadingPass() {
    DebugOutF("%s::process() :  ST_READING_CARD or ST_READING_DOCUMENT...\n", plugin);
    VECTOR_PARAMETERS list;
    // A card already seen is read at once; without one the poll waits for it to come.
    if (iLastPresence == 1) pCardMgr->PollAtOnce();
    const bool read = GetDeviceStatus(list, true);
    // A failed poll leaves the device not initialised: the reader is opened again first.
    const bool pollFailed = iState == ST_NOT_INITIALIZED;
    if (iLastPresence == 1) {
        if (read) {
            Answer(list, ERR_OK);
        } else {
            Answer(lstEmptyParameters, ERR_OPERATION_FAILURE);
        }
        if (!pollFailed) iState = ST_READY;
        return;
    }
    if (iRetries++ < kReadRetries) {
        // The pause between two polls also ends at once when a card is laid on (the next
        // poll then reads it), on a cancel and on the stop.
        if (pollFailed) {
            OperationPause(ScaledMs(kReadPauseMs), true);
        } else if (!bCancelCommand && !bStop) {
            pCardMgr->WaitForCardChange(static_cast<DWORD>(ScaledMs(kReadPauseMs)));
        }
        return;
    }
    Answer(lstEmptyParameters, ERR_OPERATION_FAILURE);
    if (!pollFailed) iState = ST_READY;
}

void PcscDevice::Answer(VECTOR_PARAMETERS& list, int code) {
    // A request given up meanwhile is not answered; the next pass drops it.
    if (bCancelCommand) return;
    setResponse(list, code);
}

bool PcscDevice::GetDeviceStatus(VECTOR_PARAMETERS& list, bool forced) {
    iAtrLength = 0;
    szAtrHex[0] = '\0';
    if (!pCardMgr->SCardGetDeviceStatus(szReaderName, szAtrHex, abAtr, &iAtrLength)) {
        DebugOutF("%s::GetDeviceStatus() :  SCardGetDeviceStatus() Returned FALSE ! \n", plugin);
        iState = ST_NOT_INITIALIZED;
        Event("DISCONNECTED");
        return false;
    }
    const int present = pCardMgr->CardPresent() ? 1 : 0;
    bool read = true;
    if (forced || iLastPresence == -1 || present != iLastPresence) read = readCardData(list);
    iLastPresence = present;
    return read;
}

bool PcscDevice::readCardData(VECTOR_PARAMETERS& list) {
    if (!pCardMgr->CardPresent()) {
        Event("CARD_PRESENT", "0");
        return true;
    }
    // A card laid on an idle reader is only remembered.
    if (iState == ST_READY) return true;
    return ReadCard(list);
}

}  // namespace pcsc_device
