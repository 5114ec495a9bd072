/*
 * Supplies the reader-specific steps that the base class declares: version query, set-up, request
 * parsing, idling, reading and writing. Each of them talks to the reader through Send and takes
 * the answer from link directly after the command that fetched it. cardText carries the number
 * from ReadRequest to WriteCard.
 */
#include "lowband_driver.h"

#include <cstring>

#include "param_text.h"
#include "tag_number.h"

namespace lowband {

namespace {

constexpr uint8_t kBaseApp = 1;
constexpr uint8_t kLfApp = 6;
constexpr uint8_t kApplicationList = 0x40;
constexpr uint8_t kReadStart = 0x41;
constexpr uint8_t kReadTag = 0x61;
constexpr uint8_t kWriteTag = 0x62;
constexpr uint8_t kSetOutput = 0x43;
constexpr uint8_t kSetUp = 0x49;
constexpr size_t kReaderVersionCap = 127;
constexpr int kCardWidth = 18;

}  // namespace

MyDriver::MyDriver(VeltServer* server, int id, const char* name)
    : reader_link::CReaderDevice(server, id, name, reader_link::CReaderLink::Build::Lowband,
                                 "Lowband", kReaderVersionCap) {}

// True means the reader answered; every other result of the link becomes false, so callers cannot
// tell the causes apart.
bool MyDriver::Send(uint8_t application, uint8_t command, const uint8_t* data, uint16_t length) {
    return link.SendCommand(application, command, length, data) ==
           reader_link::CReaderLink::kAnswered;
}

void MyDriver::SetOutput(uint8_t output, bool on) {
    // The command's second byte is 1 for on and 2 for off, not 0. The result of Send is ignored,
    // so a failed switch does not by itself end a read or write.
    const uint8_t data[2] = {output, static_cast<uint8_t>(on ? 1 : 2)};
    Send(kBaseApp, kSetOutput, data, sizeof data);
}

bool MyDriver::QueryVersion() {
    if (!Send(kBaseApp, kApplicationList)) return false;
    const std::string text = ApplicationList(link.Data(), link.DataLength());
    // An answer too short for one whole entry, under 4 bytes, gives an empty text and counts as no
    // version.
    if (text.empty()) return false;
    SetReaderVersion(text.c_str());
    return true;
}

void MyDriver::SetUpApplications() {
    // The first application that does not answer ends the set-up, leaving those after it without
    // the command.
    for (uint8_t application : {2, 3, 4, 5, 7})
        if (!Send(application, kSetUp)) return;
}

void MyDriver::Found(bool scanned) {
    if (scanned) SetUpApplications();
    StoreRate();
}

void MyDriver::ReadRequest(VECTOR_PARAMETERS& params) {
    char value[kCardWidth + 1];
    ParamText(params, "Tarjeta", value, sizeof value);
    reader_link::RightAlign(cardText, kCardWidth, value);
}

void MyDriver::Idle() {
    SetOutput(2, false);
}

reader_link::CReaderDevice::Outcome MyDriver::ReadCard(VECTOR_PARAMETERS& response) {
    if (!Connect()) return kLost;
    SetOutput(2, true);
    const uint8_t start = 0x0A;
    if (GivingUp() || !Send(kLfApp, kReadStart, &start, 1)) return FailedCommand();
    // The number is in bytes 2 to 9 of the answer.
    if (!Send(kLfApp, kReadTag) || link.DataLength() < 10) return FailedCommand();
    uint64_t number = 0;
    // The tag number arrives lowest byte first, so the loop runs from byte 9 down: byte 9 ends in
    // bits 56-63 and byte 2 in bits 0-7. If only byte 3 is set, to 0x01, the number is 256.
    for (int i = 9; i >= 2; --i) number = number << 8 | link.Data()[i];
    AddTextParameter(response, "Tarjeta", FormatTagNumber(number).c_str());
    return kDone;
}

reader_link::CReaderDevice::Outcome MyDriver::WriteCard() {
    SetOutput(3, true);
    if (!Connect()) return kLost;
    SetOutput(2, true);
    const uint64_t number = ParseCardNumber(cardText);
    uint8_t bytes[8];
    // Same byte order as in ReadCard: 0x0102 is sent as 02 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
    // The write counts only if the answer repeats the eight bytes from its byte 1 on, hence the
    // minimum of 9.
    const bool written = !GivingUp() && Send(kLfApp, kWriteTag, bytes, sizeof bytes) &&
                         link.DataLength() >= 9 && memcmp(link.Data() + 1, bytes, 8) == 0;
    // Cancel and stop are looked at before the result, so they give kGaveUp whatever the reader
    // answered.
    if (bCancelCommand || bStop) return kGaveUp;
    return written ? kDone : kFailed;
}

}  // namespace lowband

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new lowband::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardReaderWriter");
    AddTextParameter(info, "Tech", "ICODE");
    AddTextParameter(info, "Maker", "Lowband");
}
