/*
 * Owns the reader's serial port and turns its bytes into parsed documents. CheckFrame passes each
 * read to records, which keeps unfinished bytes between calls, then parses what Take returns.
 */
#include "access_ocr32x.h"

#include <cstdlib>
#include <cstring>

namespace mrzline {

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// The COM number of "COMn" (n from 1 to 255), else 0.
int ComNumber(const char* name) {
    if (strncmp(name, "COM", 3) != 0) return 0;
    const char* digits = name + 3;
    // Only plain digits without a leading zero pass, and at most three of them, which keeps atoi
    // within range. "COM12" gives 12, "COM012" and "COM256" give 0.
    if (*digits < '1' || *digits > '9' || strspn(digits, "0123456789") != strlen(digits) ||
        strlen(digits) > 3)
        return 0;
    const int n = atoi(digits);
    return n <= 255 ? n : 0;
}

}  // namespace

std::unique_ptr<AccessOCR32x> AccessOCR32x::Create(const char* portName) {
    if (!portName) return nullptr;
    const char* name = portName;
    if (strncmp(name, kDevicePrefix, strlen(kDevicePrefix)) == 0) name += strlen(kDevicePrefix);
    std::unique_ptr<AccessOCR32x> reader(new AccessOCR32x());
    bool opened = false;
    if (name[0] == '/') {
        opened = reader->port.Open(name);
    } else if (const int n = ComNumber(name)) {
        opened = reader->port.OpenCom(n);
    }
    if (!opened || !reader->port.Configure(kLineRate, true)) return nullptr;
    return reader;
}

void AccessOCR32x::SetFraming(const Framing& f) {
    framing = f;
    records.SetFraming(f);
}

std::vector<DocumentInfo> AccessOCR32x::CheckFrame() {
    std::vector<DocumentInfo> found;
    if (!lost) {
        char buffer[kReadSize];
        size_t count = 0;
        const SerialInput input = port.ReadWithin(buffer, sizeof buffer, kReadWaitMs, count);
        if (input == SerialInput::Data) records.Add(buffer, count, FrameRecords::Clock::now());
        if (input == SerialInput::Lost) {
            // Once set, the flag stays set: later calls skip the port, which is closed here.
            lost = true;
            port.Close();
        }
    }
    // Runs even when the read brought nothing, since a record may also be finished by silence.
    // Passing lost as the flush flag releases the remaining bytes. Records that ParseRecord yields
    // nothing for are dropped.
    for (const std::string& record : records.Take(FrameRecords::Clock::now(), lost)) {
        if (auto info = ParseRecord(record, framing)) found.push_back(std::move(*info));
    }
    return found;
}

}  // namespace mrzline
