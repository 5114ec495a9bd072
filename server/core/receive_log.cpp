// The trace lines of what one client sends, within the bound of each message.
#include "core/receive_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/client_io.h"
#include "log/log_file.h"
#include "log/log_text.h"

namespace {

const char kReceivedPrefix[] = "* ";
const char kQueryPrefix[] = "Q ";
const char kLeftOutFormat[] = "*- %zu left out";

// A line's size in the file with a prefix of two characters and a text of written characters.
size_t PrefixedLineSize(size_t written) {
    return CLogFile::kHeaderLength + 2 + written + CLogFile::kLineEndLength;
}

// Longest text of a "*" or "Q" line, before escapes.
const size_t kMaxShown = CLogFile::kMaxLineText - 2;

// a - b, or 0 when b is larger.
size_t Less(size_t a, size_t b) {
    return a > b ? a - b : 0;
}

}  // namespace

size_t ReceiveLog::MaxLeftOutLine() {
    // A message's count of bytes left out is below the longest message the server takes.
    static const size_t longest = [] {
        char text[64];
        int n = snprintf(text, sizeof text, kLeftOutFormat, kMaxInputBytes);
        return CLogFile::kHeaderLength + static_cast<size_t>(n) + CLogFile::kLineEndLength;
    }();
    return longest;
}

size_t ReceiveLog::QueryReserve(size_t textBytes) {
    return PrefixedLineSize(std::min(textBytes, kMaxShown));
}

void ReceiveLog::Received(const char* bytes, size_t count, size_t messageBytes) {
    const char* nul = static_cast<const char*>(memchr(bytes, '\0', count));
    size_t text = nul ? static_cast<size_t>(nul - bytes) : count;
    // The message this receive's line belongs to: its bytes so far, its NUL included when it
    // came, and what its lines may still take.
    size_t textBytes = messageBytes + text;
    size_t received = textBytes + (nul ? 1 : 0);
    size_t allowance = Less(kLogPerMessage + kLogPerByte * received, current.spent);
    size_t queryLine = QueryReserve(textBytes);
    size_t capLeft = Less(kMaxReceivedLogBytes, current.received);

    size_t due = std::min(text, kMaxShown);
    size_t whole = logtext::EscapedLength(bytes, due);
    // The left-out line is kept back while more of the message may come, or once it has a
    // count; a line cut now gives it one.
    size_t leftOutLine = (!nul || current.leftOut > 0) ? MaxLeftOutLine() : 0;
    size_t shown = due;
    size_t written = whole;
    if (PrefixedLineSize(whole) + queryLine + leftOutLine > allowance ||
        PrefixedLineSize(whole) > capLeft) {
        size_t room = std::min(Less(allowance, queryLine + MaxLeftOutLine()), capLeft);
        room = Less(room, PrefixedLineSize(0));
        shown = logtext::FittingLength(bytes, due, room);
        written = logtext::EscapedLength(bytes, shown);
        // A line without any of the bytes it was for would tell nothing.
        if (shown == 0) room = 0;
        if (room == 0) {
            current.leftOut += due;
            return;
        }
        current.leftOut += due - shown;
    }
    size_t line = PrefixedLineSize(written);
    current.spent += line;
    current.received += line;
    starText = bytes;
    starLength = shown;
    starWaiting = true;
}

void ReceiveLog::Completed(const char* text, size_t length) {
    // The waiting "*" line, if any, belongs to this message; the messages after it in the
    // same receive have none.
    Message m = current;
    current = Message();
    Write(m, text, length);
}

void ReceiveLog::EndOfReceive() {
    if (starWaiting) Write(Message(), nullptr, 0);
}

void ReceiveLog::Dropped() {
    if (current.leftOut > 0) Write(current, nullptr, 0);
    current = Message();
}

void ReceiveLog::Write(const Message& m, const char* text, size_t length) {
    CLogFile::Entry lines[3];
    size_t count = 0;
    if (starWaiting) {
        lines[count++] = {kReceivedPrefix, starText, starLength};
        starWaiting = false;
    }
    char leftOut[64];
    size_t leftOutLine = 0;
    if (m.leftOut > 0) {
        int n = snprintf(leftOut, sizeof leftOut, kLeftOutFormat, m.leftOut);
        leftOutLine = CLogFile::kHeaderLength + static_cast<size_t>(n) + CLogFile::kLineEndLength;
        lines[count++] = {"", leftOut};
    }
    if (text) {
        // What is left of the message's share after its other lines (never less than the
        // "Q" line of its text when plain: the "*" lines kept that back).
        size_t allowance = Less(kLogPerMessage + kLogPerByte * (length + 1), m.spent);
        size_t room = Less(Less(allowance, leftOutLine), PrefixedLineSize(0));
        size_t shown = logtext::FittingLength(text, std::min(length, kMaxShown), room);
        lines[count++] = {kQueryPrefix, text, shown};
    }
    if (count > 0) theLog.WriteLines(lines, count);
}
