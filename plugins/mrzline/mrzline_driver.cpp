/*
 * Runs the reader as a device that polls a serial port and raises events. Each call of process()
 * answers waiting requests, then either tries to open the port through AutoScan or raises the
 * records that CheckFrame returns, and waits in Idle. The state decides between the two paths and
 * is also what getStatus and Ready report. A reader that loses its port is destroyed and the state
 * set back, which leads the next call to AutoScan again.
 */
#include "mrzline_driver.h"

#include <chrono>
#include <cstdio>

#include "debug_out.h"
#include "document_event.h"
#include "document_vocabulary.h"
#include "velt/escape.h"
#include "velt/time_scale.h"

namespace mrzline {

namespace {

constexpr int kSettingSize = 128;
constexpr char kDefaultStart[] = "28,2";
constexpr char kDefaultEnd[] = "3,29";

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : CDriverSkeleton(server, id, name) {}

MyDriver::~MyDriver() {
    // The worker reads through the reader: it ends before the reader goes.
    RequestStop();
    // An abandoned worker is not waited for. In that case, or when the wait runs out, the reader
    // is leaked on purpose: deleting it could pull it from under a worker still using it.
    const bool ended = !Abandoned() && WaitWorker(iWorkerStopWaitMs.load());
    if (!ended) (void)reader.release();  // still in use; the library stays loaded for good
}

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    // Read once, so that both comparisons see the same value even if the state changes meanwhile.
    const int s = state.load();
    AddTextParameter(status, "Value",
                     s == ST_NOT_INITIALIZED ? "Error"
                     : s == ST_READY         ? "Ready"
                                             : "Busy");
    return 1;
}

void MyDriver::getErrorDescription(char* textOut, int code, const wchar_t*) {
    document::DescribeDocumentError(document::DocumentErrorTable::Mrzline, code, textOut);
}

bool MyDriver::Ready() {
    DebugOut("Mrzline::Ready()\n");
    return state.load() != ST_NOT_INITIALIZED;
}

void MyDriver::fin(int) {
    state = ST_NOT_INITIALIZED;
}

std::string MyDriver::FramingSetting(const char* key, const char* fallback,
                                     std::vector<uint8_t>& out) {
    char text[kSettingSize] = {};
    int size = kSettingSize;
    std::string value = fallback;
    if (pHost->getString(szDeviceName, key, text, &size)) value = text;
    // A setting of blanks passes as an empty list, which means no framing byte on that side; only
    // a malformed list leads to the default.
    if (!ParseByteList(value, out)) {
        char line[kSettingSize + 128];
        snprintf(line, sizeof line,
                 "Mrzline: %s: \"%s\" is no list of byte values 0-255; %s is used", key,
                 value.c_str(), fallback);
        pHost->writeLog(line);
        value = fallback;
        // Needed because the failed parse left out untouched.
        ParseByteList(value, out);
    }
    return value;
}

bool MyDriver::AutoScan() {
    int port = 0;
    // Read again at each attempt, so a changed port number is picked up at the next one. A missing
    // setting becomes 0, which the range test refuses.
    if (!pHost->getInt(szDeviceName, "Puerto", &port)) port = 0;
    configuredPort = port;
    if (configuredPort < 1 || configuredPort > 99) return false;
    char name[32];
    // Gives a name such as \\.\COM12; Windows needs this prefix for ports from COM10 up.
    snprintf(name, sizeof name, "\\\\.\\COM%d", configuredPort);
    portName = name;
    reader = AccessOCR32x::Create(portName.c_str());
    if (!reader) return false;
    Framing framing;
    FramingSetting("STX", kDefaultStart, framing.start);
    FramingSetting("ETX", kDefaultEnd, framing.end);
    // Set before process() moves to ST_READY, so the first CheckFrame already works with the
    // configured framing.
    reader->SetFraming(framing);
    DebugOut("AccessOCR32x created");
    return true;
}

void MyDriver::Raise(const DocumentInfo& info) {
    // A document with failed check digits takes this path too, because parsed says only that the
    // layout fitted.
    if (info.parsed) {
        pHost->sendEvent(iDeviceId, document::DocumentReaded, "", DocumentReadedBody(info).c_str());
        return;
    }
    pHost->sendEvent(iDeviceId, "_ERROR_", "_INFO_DEVICE_OUTPUT_RAW",
                     EscapeContent(info.rawText.c_str(), info.rawText.size()).c_str());
    pHost->sendEvent(iDeviceId, "_ERROR_:", "_INFO_DEVICE_OUTPUT_BYTES",
                     ByteListBody(info.rawBytes).c_str());
}

void MyDriver::AnswerRequests() {
    VECTOR_PARAMETERS params;
    while (waitRequest(params, true)) setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
    bCancelCommand = false;
}

void MyDriver::Idle(int ms) {
    // The deadline is fixed once, so time spent on requests does not lengthen the wait, and a
    // steady clock ignores changes of the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!bStop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Pause gets only the time left. When it returns false before the deadline, the loop
        // answers what has arrived and waits on.
        if (left.count() <= 0 || Pause(static_cast<int>(left.count()))) return;
        AnswerRequests();
    }
}

void MyDriver::process() {
    AnswerRequests();
    if (state.load() == ST_NOT_INITIALIZED) {
        if (AutoScan()) {
            state = ST_READY;
        } else {
            DebugOut("Mrzline::process() :  ST_NOT_INITIALIZED : AutoScan returned false\n");
            Idle(ScaledMs(kRetryPauseMs));
        }
        return;
    }
    if (reader) {
        // Records are raised before the port is tested, so those received just before a loss still
        // go out.
        for (const DocumentInfo& info : reader->CheckFrame()) Raise(info);
        if (reader->PortLost()) {
            DebugOutF("Mrzline::process() : the port of the reader is lost (%s)\n",
                      portName.c_str());
            // The reader must go before the state changes what the next call does: AutoScan then
            // creates a new one for the port.
            reader.reset();
            state = ST_NOT_INITIALIZED;
        }
    }
    Idle(kPollPauseMs);
}

}  // namespace mrzline

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new mrzline::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "DocumentReader");
    AddTextParameter(info, "Tech", "ACCESS OCR 32x");
    AddTextParameter(info, "Maker", "ACCESS IS");
    AddTextParameter(info, "Operation", "Event");
}
