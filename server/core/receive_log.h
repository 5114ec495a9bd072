#pragma once
// The trace lines of what one client sends: a "*" line for each receive (the bytes it got, up
// to the first NUL among them) and a "Q" line for each message (cut at 1022 characters), as
// ever, but bounded whatever the messages' length or content.
//
// The lines of one message (its "*" lines, its "Q" line and the line that tells what its "*"
// lines left out) take at most kLogPerMessage bytes plus kLogPerByte bytes per byte of the
// message (its NUL included), counted as written: header, escapes and line end included.
// Within that, the "*" lines of one message stop after kMaxReceivedLogBytes; a line that
// would pass either bound is cut (an escape is never split) or left out. The bytes their texts
// would have shown and did not are then told by one line, "*- <count> left out", written
// when the message ends (before its "Q" line) or when its sender is dropped.
//
// So that the "Q" line and that line are always written, a "*" line keeps back what they may
// need: the "Q" line as its text stands when plain, and the longest left-out line. So a
// message of plain text whose "*" lines are at most two (its text, then its NUL, say) logs
// what it always did, and of a longer one sent in many pieces a "*" line is cut before its
// "Q" line is.
#include <cstddef>
#include <string>

// The bound of the lines of one message: a fixed part and a part per byte received.
const size_t kLogPerMessage = 128;
const size_t kLogPerByte = 2;
// What the "*" lines of one message may take at most, as written.
const size_t kMaxReceivedLogBytes = 16 * 1024;

class ReceiveLog {
  public:
    // A receive got these bytes; messageBytes bytes of the message in progress (without a
    // NUL) came before them. The "*" line is decided now and waits for the message it ends,
    // or for EndOfReceive. The bytes stay the caller's until then.
    void Received(const char* bytes, size_t count, size_t messageBytes);
    // A message ended (its NUL came): the "*" line waiting, the left-out line and the "Q"
    // line, in one write.
    void Completed(const char* text, size_t length);
    // The receive is framed: the "*" line still waiting goes alone.
    void EndOfReceive();
    // The sender is dropped: the left-out line of the message it had begun.
    void Dropped();

    // Longest left-out line, as written (the largest count a message can have: 1 MiB).
    static size_t MaxLeftOutLine();

  private:
    // What the lines of the message in progress took so far.
    struct Message {
        size_t spent = 0;     // all its lines
        size_t received = 0;  // its "*" lines
        size_t leftOut = 0;   // bytes its "*" lines did not show
    };
    // The "Q" line's size when the message's text, of that many bytes, is plain.
    static size_t QueryReserve(size_t textBytes);
    // Writes the waiting "*" line, the left-out line of m and the "Q" line of text (nullptr:
    // none) in one write.
    void Write(const Message& m, const char* text, size_t length);

    Message current;
    // The "*" line waiting: its text and the bytes of it to write.
    const char* starText = nullptr;
    size_t starLength = 0;
    bool starWaiting = false;
};
