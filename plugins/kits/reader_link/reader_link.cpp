/*
 * Exchanges command and answer frames with a reader over a ReaderPort. SendCommand builds and
 * writes a frame, then polls Receive, which passes the waiting bytes one by one to Feed. Feed
 * keeps its place in the frame between calls, so an answer may arrive in pieces; its data reach
 * receiveData only when the check matches. Open must have succeeded before a command can be
 * written, and the pacing functions decide how long waits take and when a command is dropped.
 */
#include "reader_link.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace reader_link {

namespace {

// What one received byte did to the frame being received.
enum Fed { kMore, kNoTagSeen, kFrameEnd, kBroken };

// Monotonic, so setting the system clock does not disturb the timeout. Fractions are cut off: a
// difference of 2 can mean little more than one second, as from 10.9 to 12.0.
long WholeSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec);
}

// Opening text of the Lowband build.
const char kLowbandOpening[] = "010A000301430600";

}  // namespace

// Port is never null after this, which is why the other methods use it unchecked.
CReaderLink::CReaderLink(Build which, std::unique_ptr<ReaderPort> own)
    : build(which), port(own ? std::move(own) : std::make_unique<SerialReaderPort>()) {}

CReaderLink::~CReaderLink() {
    port->Close();
}

void CReaderLink::SetPacing(std::function<void(int)> pauseFn, std::function<bool()> giveUpFn) {
    pause = std::move(pauseFn);
    giveUp = std::move(giveUpFn);
}

// An unlisted value gives an empty text, not null. The link itself sets 0, 1, 18, 28, 31 and 231;
// the others are reached only by passing a value in.
const char* CReaderLink::StatusText(int value) {
    switch (value) {
        case 0:
            return "OK";
        case 1:
            return "Frame error";
        case 3:
            return "Empty";
        case 4:
            return "Authenticate error";
        case 9:
            return "Key error";
        case 10:
            return "Not authenticate error";
        case 14:
            return "Transfer error";
        case 15:
            return "Write error";
        case 16:
            return "INC error";
        case 17:
            return "DEC error";
        case 18:
            return "Read error";
        case 28:
            return "Access timeout";
        case 31:
            return "No tag";
        case 39:
            return "Wrong parameter";
        case 45:
            return "Host authenticate";
        case 47:
            return "Wrong deskey";
        case 51:
            return "Deskey load error";
        case 224:
            return "Access denied";
        case 228:
            return "Illegal query code";
        case 230:
            return "Overrun";
        case 231:
            return "CRC error";
        case 237:
            return "Out of memory";
        case 238:
            return "Address out of range";
        case 239:
            return "Unknown error";
        default:
            return "";
    }
}

void CReaderLink::SetPort(int number) {
    // Closed before the number changes, so an open port is always the one Port() names.
    if (number != portNumber.load() && port->IsOpen()) port->Close();
    portNumber = number;
}

void CReaderLink::SetBaud(int rate) {
    baudRate = rate;
    if (port->IsOpen()) port->SetRate(rate);
}

// Asking for the state the port is already in does nothing: an open port is not configured again
// and gets no second opening text.
void CReaderLink::Open(bool open) {
    if (open == port->IsOpen()) return;
    if (!open) {
        port->Close();
        return;
    }
    const int number = portNumber.load();
    // Also keeps the initial number 0 from being opened.
    if (number < 1 || number > 39) return;
    if (!port->Open(number)) return;
    if (!port->Configure(baudRate)) {
        port->Close();
        return;
    }
    SerialStatus pending;
    port->Status(pending);  // forgets the errors counted before
    port->DiscardInput();
    // Sent as 16 text characters, without the terminating zero.
    if (build == Build::Lowband) port->Write(kLowbandOpening, sizeof kLowbandOpening - 1);
    ResetReceiver();
}

int CReaderLink::Feed(uint8_t byte) {
    // The byte goes into both halves of the check. The low half gathers X and the high half,
    // started from FF, gathers ~X, so the result compares directly with the two check bytes read
    // low byte first. For 01 08 00 10 80 05, X is 9C and the check is 639C.
    const uint16_t folded = static_cast<uint16_t>(byte * 0x0101);
    switch (rxState) {
        case 0:
            status = kStatusOk;
            // The start value already includes the opening 01. Bytes before an 01 are skipped.
            runningCheck = 0xFF00 ^ 0x0101;
            rxState = byte == 0x01 ? 1 : 0;
            return kMore;
        case 1:
            runningCheck ^= folded;
            lengthLow = byte;
            rxState = 2;
            return kMore;
        case 2:
            runningCheck ^= folded;
            // The length high byte only enters the check; a length that cannot hold the
            // frame's fixed bytes, or more data than the receiver keeps, ends the frame.
            if (lengthLow < 8 || lengthLow - 8 > kMaxData) {
                rxState = 0;
                return kBroken;
            }
            // The eight fixed bytes are taken off: length 8 means no data and 72 the full 64,
            // while 73 was refused above. This bound keeps frameIndex inside frameData.
            remaining = lengthLow - 8;
            frameIndex = 0;
            noTag = false;
            rxState = 3;
            return kMore;
        case 3:
            runningCheck ^= folded;
            rxState = 4;
            return kMore;
        case 4:
            runningCheck ^= folded;
            rxState = 5;
            // For example 82 means no tag and 80 does not. The rest of the frame is still
            // followed, so its end is recognised.
            if (build == Build::Transpo && (byte & 3) == 2) {
                noTag = true;
                return kNoTagSeen;
            }
            return kMore;
        case 5:
            runningCheck ^= folded;
            // A frame without data goes straight to its check bytes; state 6 would store one of
            // them and count remaining below 0.
            rxState = remaining == 0 ? 7 : 6;
            return kMore;
        case 6:
            runningCheck ^= folded;
            frameData[frameIndex++] = byte;
            if (--remaining == 0) rxState = 7;
            return kMore;
        case 7:
            receivedCheck = byte;
            rxState = 8;
            return kMore;
        case 8:
            receivedCheck = static_cast<uint16_t>(receivedCheck | (byte << 8));
            rxState = 0;
            return kFrameEnd;
        default:
            rxState = 0;
            return kBroken;
    }
}

int CReaderLink::Receive() {
    SerialStatus line;
    if (!port->Status(line) || line.errors != 0) {
        status = kStatusReadError;
        port->DiscardInput();
        return kError;
    }
    if (line.waiting == 0) return kNothing;

    int result = kNothing;
    // Takes the bytes counted above; later ones wait for the next call.
    for (size_t i = 0; i < line.waiting; ++i) {
        uint8_t byte = 0;
        if (port->Read(&byte, 1) != 1) continue;
        const int fed = Feed(byte);
        if (fed == kMore) continue;
        if (fed == kNoTagSeen) {
            result = kError;
            status = kStatusNoTag;
            continue;
        }
        // A no-tag frame is not good even when its check matches, so its data are not copied.
        const bool good = fed == kFrameEnd && !noTag && receivedCheck == runningCheck;
        if (good) {
            memcpy(receiveData, frameData, static_cast<size_t>(frameIndex));
            dataLength = frameIndex;
        }
        if (build == Build::Transpo) {
            // The first frame decides; what follows stays queued for the next call.
            if (fed == kBroken) {
                status = kStatusFrameError;
                return kError;
            }
            // Tested after kBroken, because a frame refused for its length has not yet cleared the
            // noTag of an earlier one. The status was set when the header was seen.
            if (noTag) return kError;
            if (!good) {
                status = kStatusCrcError;
                return kError;
            }
            status = kStatusOk;
            return kFrame;
        }
        // Lowband: every waiting frame is taken; the first frame end decides the result.
        if (result != kNothing) continue;
        if (good) {
            result = kFrame;
            status = kStatusOk;
        } else {
            result = kError;
            status = fed == kBroken ? kStatusFrameError : kStatusCrcError;
        }
    }
    return result;
}

void CReaderLink::Wait(int ms) {
    if (pause)
        pause(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int CReaderLink::SendCommand(uint8_t head, uint8_t command, uint16_t length, const uint8_t* data) {
    // 56 data bytes and the 8 fixed ones fill the 64 of transmit exactly.
    if (length > kMaxCommand) return kNoAnswer;
    const size_t size = static_cast<size_t>(length) + 8;
    transmit[0] = 0x01;
    transmit[1] = static_cast<uint8_t>(size & 0xFF);
    transmit[2] = static_cast<uint8_t>(size >> 8);
    transmit[3] = build == Build::Transpo ? 0x10 : 0x03;
    transmit[4] = build == Build::Transpo ? 0x80 : head;
    transmit[5] = command;
    if (length > 0) memcpy(transmit + 6, data, length);
    // X covers everything before the two check bytes. A Transpo command 05 without data is sent as
    // 01 08 00 10 80 05 9C 63.
    uint8_t x = 0;
    for (size_t i = 0; i < size - 2; ++i) x ^= transmit[i];
    transmit[size - 2] = x;
    transmit[size - 1] = static_cast<uint8_t>(x ^ 0xFF);

    // Counts polls without a good frame and finished rounds together. Answers damaged at the first
    // poll leave 2, then 4, and the third ends the command, so it is sent three times. A silent
    // reader uses up the count within the first round and gets no second write.
    int counter = 0;
    for (;;) {
        if (GivingUp()) return kNoAnswer;
        // An answer still on its way to an earlier command is never taken for this one's.
        port->DiscardInput();
        ResetReceiver();
        // A command without an answer then leaves no data count from the one before.
        dataLength = 0;
        if (!port->IsOpen() || port->Write(transmit, size) != size) {
            status = kStatusAccessTimeout;
            return kNoAnswer;
        }
        Wait(100);
        if (GivingUp()) return kNoAnswer;
        const long start = WholeSeconds();
        for (;;) {
            const int received = Receive();
            if (received == kFrame) return kAnswered;
            ++counter;
            // Waits before the input is dropped, so that the rest of a damaged answer arrives and
            // is discarded with it.
            Wait(100);
            if (GivingUp()) return kNoAnswer;
            if (received == kError) {
                SerialStatus pending;
                // Called for its side effect: it forgets the line errors counted so far, which
                // would otherwise spoil the next round's first poll.
                port->Status(pending);
                port->DiscardInput();
                break;
            }
            if (WholeSeconds() - start >= 2) break;
        }
        if (counter++ >= 5) return kNoAnswer;
    }
}

}  // namespace reader_link
