/*
 * Drives the card reader as a state machine that moves one pass per call of process(). A pass
 * first drops a cancelled request, then takes a new one if the reader is ready, then acts on the
 * state: open the port, idle, read or write. A failed pass normally keeps the state, so the next
 * call retries the same request, until a success or the ninth failure ends it. CardInfo and the
 * session key live for one pass, while the request's texts, the failure count and the card layer
 * last across passes.
 */
#include "tessera_driver.h"

#include <cstring>
#include <string>

#include "card_fields.h"
#include "card_sequences.h"
#include "debug_out.h"
#include "param_text.h"
#include "velt/time_scale.h"

namespace tessera {

namespace {

constexpr int kBaudRate = 19200;
constexpr int kFailingPasses = 9;  // the ninth failing pass in a row answers 1006
constexpr int kOpenRetryMs = 5000;
constexpr int kIdleMs = 250;
constexpr int kRetryMs = 400;
constexpr int kLampMs = 400;

const char kAutoScanFailed[] =
    "Tessera::process() :  ST_NOT_INITIALIZED : AutoScan returned false\n";
const char kLoadFailed[] = "Load MasterRD.dll failed !";

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name) {
    // The three text fields have no initialisers in the class, so they are set before the early
    // return for a missing host.
    RightAlign(cardNumber, "");
    RightAlign(systemNumber, "");
    RightAlign(versionNumber, "");
    if (!pHost) return;
    // The settings go through a local, so a missing one leaves the member's default: order not
    // inverted, hexadecimal on.
    int value = 0;
    if (pHost->getInt(szDeviceName, "SN_INVERT_ORDER", &value)) m_iInvertOrder = value;
    value = 0;
    if (pHost->getInt(szDeviceName, "SN_HEXADECIMAL", &value)) m_iHexadecimal = value;
    ReadCardKeys(*pHost, szDeviceName, keys);
}

// The card layer is built from binding.entries, and binding, declared after card, would be
// destroyed before it; hence the explicit reset. explicit_bzero is used because a plain memset on
// memory about to die may be optimised away.
MyDriver::~MyDriver() {
    // The skeleton's clean-up deletes a driver only once its worker has ended.
    card.reset();
    explicit_bzero(sessionKey, sizeof sessionKey);
    keys.Wipe();
}

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    AddStateStatus(status, m_iState.load());
    return 1;
}

bool MyDriver::Ready() {
    DebugOut("Tessera::Ready()\n");
    return m_iState.load() != ST_NOT_INITIALIZED;
}

void MyDriver::inicio(int) {
    BindMasterRD(library, MASTERRD_LIBRARY_FILE, binding);
    m_bLoaded = binding.loaded;
    if (m_bLoaded) return;
    DebugOut(kLoadFailed);
    std::string line = std::string("Tessera: ") + szDeviceName + ": " MASTERRD_LIBRARY_FILE;
    // A path here means that the library opened but a required name was missing; without one it
    // did not open at all.
    if (!binding.path.empty()) line += " (" + binding.path + ")";
    line += " not usable: " + binding.error;
    if (pHost) pHost->writeLog(line.c_str());
}

void MyDriver::fin(int) {
    m_iState = ST_NOT_INITIALIZED;
    // Unlike the calls made once the reader is ready, this one can run after a failed binding, so
    // the pointer is tested first.
    if (binding.entries.rf_ClosePort) binding.entries.rf_ClosePort();
}

// This is the only way out of ST_NOT_INITIALIZED. The checks on m_bLoaded and pHost therefore hold
// for all later states, which is why the read and write passes use the entry points and the host
// without testing them again.
bool MyDriver::AutoScan() {
    if (!m_bLoaded) return false;
    if (!keys.Complete()) {
        if (!m_bKeysReported && pHost) {
            std::string line = std::string("Tessera: ") + szDeviceName + ": the settings " +
                               keys.bad + " are missing or not 16 hexadecimal digits";
            pHost->writeLog(line.c_str());
        }
        // process() comes back here after each pause, so the flag keeps the same line from filling
        // the log.
        m_bKeysReported = true;
        return false;
    }
    int port = 0;
    if (!pHost || !pHost->getInt(szDeviceName, "Puerto", &port)) {
        DebugOut("RegKey Puerto not found");
        return false;
    }
    const MasterRDEntries& rd = binding.entries;
    if (rd.rf_init_com(port, kBaudRate) != 0) {
        rd.rf_ClosePort();
        DebugOut("Open port error!");
        return false;
    }
    rd.rf_light(0, 0);
    m_iState = ST_READY;
    return true;
}

void MyDriver::process() {
    CardInfo info;
    clearCardInfo(info);
    if (bCancelCommand) {
        // The request given up gets no answer; a card laid later is never touched for it.
        if (m_iState != ST_NOT_INITIALIZED) m_iState = ST_READY;
        bCancelCommand = false;
        AbandonRequest();
    }
    // Requests are taken only in ST_READY, so they wait while the port is closed or a card is
    // being worked on. The switch below loads the state afresh, so a request taken here gets its
    // first attempt in this same pass.
    if (m_iState == ST_READY && RequestWaiting()) TakeRequest();
    switch (m_iState.load()) {
        case ST_NOT_INITIALIZED:
            if (!AutoScan()) {
                DebugOut(kAutoScanFailed);
                OperationPause(ScaledMs(kOpenRetryMs));
            }
            break;
        case ST_READY:
            Pause(kIdleMs);
            break;
        case ST_READING_CARD:
            ReadPass(info);
            break;
        case ST_WRITING_CARD:
            WritePass(info);
            break;
    }
    explicit_bzero(sessionKey, sizeof sessionKey);
    clearCardInfo(info);
}

void MyDriver::TakeRequest() {
    VECTOR_PARAMETERS params;
    if (!waitRequest(params, true)) return;
    parseParameters(params);
    // Each request has its own count of failures; those of a request given up earlier do not carry
    // over.
    m_iFailures = 0;
    const char* action = RequestName();
    if (strcmp(action, "WriteCard") == 0) {
        m_iState = ST_WRITING_CARD;
    } else if (strcmp(action, "ReadCard") == 0) {
        m_iState = ST_READING_CARD;
        binding.entries.rf_light(0, 0);
    } else {
        // The state stays ST_READY, so an unknown command is answered once and the pass ends with
        // the idle pause.
        setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    }
}

void MyDriver::parseParameters(VECTOR_PARAMETERS& params) {
    const struct {
        const char* name;
        char* field;
    } fields[] = {{"Tarjeta", cardNumber}, {"Sistema", systemNumber}, {"Version", versionNumber}};
    for (const auto& f : fields) {
        char value[17];
        ParamText(params, f.name, value, sizeof value);
        RightAlign(f.field, value);
    }
}

void MyDriver::BuildCardLayer() {
    // Built late because the entries are null until inicio has bound the library; afterwards the
    // same object serves each pass.
    if (!card) card.reset(new DESFire(binding.entries));
}

void MyDriver::FieldPause(int ms) {
    OperationPause(ScaledMs(ms));
}

void MyDriver::ReadPass(CardInfo& info) {
    BuildCardLayer();
    auto pause = [this](int ms) { FieldPause(ms); };
    bool ok = resetDESFire(*card, info, pause) && readCard(info);
    // readCard answers only after its last step that can fail, so falling back to the UID cannot
    // answer the request twice.
    if (!ok) ok = readUID();
    if (ok)
        PassSucceeded();
    else
        PassFailed();
}

void MyDriver::WritePass(CardInfo& info) {
    BuildCardLayer();
    // process() clears info on each pass, so the texts are copied again for every attempt.
    memcpy(info.cardNumber, cardNumber, sizeof info.cardNumber);
    memcpy(info.systemNumber, systemNumber, sizeof info.systemNumber);
    memcpy(info.versionNumber, versionNumber, sizeof info.versionNumber);
    auto pause = [this](int ms) { FieldPause(ms); };
    if (!resetDESFire(*card, info, pause)) {
        PassFailed();
        return;
    }
    // Given up meanwhile: the card that has just come is not touched. Once a write has
    // begun it runs to its end, because half a format spoils a card.
    if (bCancelCommand) return;
    if (writeCard(info))
        PassSucceeded();
    else
        PassFailed();
}

bool MyDriver::readCard(CardInfo& info) {
    if (!card->SelectApplication()) return false;
    if (!AuthenticateAndRead(*card, keys, info, sessionKey)) return false;
    VECTOR_PARAMETERS list;
    addCardSN(list, info);
    AddTextParameter(list, "Tarjeta", info.cardNumber);
    AddTextParameter(list, "Sistema", info.systemNumber);
    AddTextParameter(list, "Version", info.versionNumber);
    setResponse(list, ERR_OK);
    return true;
}

bool MyDriver::readUID() {
    const MasterRDEntries& rd = binding.entries;
    unsigned short cardType = 0;
    if (rd.rf_request(0, 0x52, &cardType) != 0) {
        DebugOut("Error calling rf_request");
        return false;
    }
    unsigned char uid[16] = {};
    unsigned char length = 0;
    // Only a four-byte UID is accepted; any other count fails the pass, and the request is tried
    // again.
    if (rd.rf_anticoll(0, 4, uid, &length) != 0 || length != 4) {
        DebugOut("Error calling rf_anticoll");
        return false;
    }
    const std::string number = UidNumber(uid);
    pHost->sendEvent(iDeviceId, "Tag", number.c_str(), nullptr);
    VECTOR_PARAMETERS list;
    AddTextParameter(list, "CardSN", number.c_str());
    // CardSize counts the characters of the number's text, not the bytes of the UID. The empty
    // fields that follow give this answer the same names as a full read.
    AddTextParameter(list, "CardSize", std::to_string(number.size()).c_str());
    AddTextParameter(list, "Tarjeta", "");
    AddTextParameter(list, "Sistema", "");
    AddTextParameter(list, "Version", "");
    setResponse(list, ERR_OK);
    return true;
}

bool MyDriver::writeCard(CardInfo& info) {
    // On failure nothing has been answered yet, so the next pass can start over from the card
    // reset.
    if (!WriteCardSequence(*card, keys, info, sessionKey)) return false;
    VECTOR_PARAMETERS list;
    addCardSN(list, info);
    setResponse(list, ERR_OK);
    return true;
}

void MyDriver::addCardSN(VECTOR_PARAMETERS& list, const CardInfo& info) {
    const std::string number =
        formatCardSN(info.resetAnswer, m_iInvertOrder != 0, m_iHexadecimal != 0);
    pHost->sendEvent(iDeviceId, "Tag", number.c_str(), nullptr);
    AddTextParameter(list, "CardSN", number.c_str());
    AddTextParameter(list, "CardSize", std::to_string(number.size()).c_str());
}

void MyDriver::PassFailed() {
    // Eight failures raise the count from 0 to 8, each followed by a pause; the ninth finds 8 and
    // gives the error answer. The next pass then goes through AutoScan again.
    if (m_iFailures >= kFailingPasses - 1) {
        // Out of service before the answer goes, so a status asked after it tells so.
        m_iState = ST_NOT_INITIALIZED;
        m_iFailures = 0;
        setResponse(lstEmptyParameters, ERR_OPERATION_FAILURE);
        return;
    }
    ++m_iFailures;
    // Ends early when the request is given up, so a card laid afterwards is not touched.
    OperationPause(ScaledMs(kRetryMs), true);
}

// The answer has already been set when this runs. The state returns to ST_READY only after the
// lamp goes out, so the next request waits for that.
void MyDriver::PassSucceeded() {
    const MasterRDEntries& rd = binding.entries;
    rd.rf_beep(0, 20);
    rd.rf_light(0, 2);
    OperationPause(ScaledMs(kLampMs));
    rd.rf_light(0, 0);
    m_iState = ST_READY;
}

}  // namespace tessera

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new tessera::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "MIFARE|DESFIRE");
    AddTextParameter(info, "Maker", "StrongLink");
    AddTextParameter(info, "Operation", "Command");
}
