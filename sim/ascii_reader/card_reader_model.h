#pragma once
// A Proxima-style ASCII card reader/writer as bytes in and answers out. It collects the
// host's bytes and takes two commands, skipping everything else:
//   "BR"                          read: answered with 13 bytes, a first byte, the card as
//                                 10 hexadecimal digits, two closing bytes;
//   "BD" + 10 upper-case hex + "BS"   write: the number is stored and "Y\r\n" answered.
// It answers only while the host's line is 9600 baud 8N1, each answer after the delay of
// its command's kind. Faults, switched at any time and for good or for a number of
// answered commands: silent, one byte short, split in two halves that no single read of the
// host can find together (the second is sent once the host has read the first), right length but no
// hexadecimal digits, a 3-byte refusal. Every byte received is recorded with its time, and
// every command with what became of it.
//
// Safe to use from several threads (the pty's pump and the test).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "line_settings.h"

namespace ascii_reader {

using Clock = std::chrono::steady_clock;

using velt_sim::LineSettings;

// Bytes to send after a delay (from the previous chunk, or from the command answered). A
// chunk `afterTaken` waits, after its delay, until the host has read every byte sent before
// it, and is dropped when the host sends another command first.
struct Chunk {
    int delayMs = 0;
    std::string bytes;
    bool afterTaken = false;
};

enum class Fault {
    None,
    Silent,      // answers nothing (a write is not stored)
    ShortByOne,  // the answer without its last byte
    Split,       // the answer in two halves, the second once the host has read the first
    NoHex,       // the answer's length, but no hexadecimal digit in it (a write not stored)
    Refuse,      // "N\r\n" (a write not stored)
};

// Fault names for command lines: "none", "silent", "short", "split", "no-hex", "refuse".
bool FaultByName(const std::string& name, Fault& fault);
const char* FaultName(Fault fault);

enum class CommandKind { Read, Write };

struct Command {
    Clock::time_point time;
    CommandKind kind = CommandKind::Read;
    std::string bytes;      // the command as received
    bool answered = false;  // the line was right and the reader not silent
    Fault fault = Fault::None;
};

struct Received {
    Clock::time_point time;
    std::string bytes;
};

// The 13-byte answer to "BR" for a card.
std::string ReadAnswer(uint64_t card, char first = '\x02', const std::string& closing = "\r\n",
                       bool lowerCase = false);

class CardReaderModel {
  public:
    // The card on the reader.
    uint64_t Card() const;
    void SetCard(uint64_t number);
    // The answer to "BR": its first byte, its two closing bytes, the digits' case.
    void SetAnswerForm(char first, const std::string& closing, bool lowerCase);
    // Time from a command to its answer, by kind (defaults 50 ms and 200 ms).
    void SetDelays(int readMs, int writeMs);
    // From now on, the next `commands` answered commands (every one when -1) get the fault.
    void SetFault(Fault fault, int commands = -1);
    Fault CurrentFault() const;

    // Host bytes in; answers out.
    std::vector<Chunk> Input(const std::string& bytes, const LineSettings& line);

    // --- what the host did ---
    std::vector<Received> ReceivedBytes() const;
    std::string AllReceived() const;
    std::vector<Command> Commands() const;
    size_t CommandCount() const;
    int CountOf(CommandKind kind) const;
    // Waits until at least n commands were recorded.
    bool WaitForCommands(size_t n, std::chrono::milliseconds timeout) const;
    // Bytes that were no command, in order.
    std::string Skipped() const;
    void ClearRecords();

  private:
    // Cuts commands off the front of `pending`; false when more bytes are needed.
    bool TakeCommand(std::vector<Chunk>& out, const LineSettings& line);
    void Answer(CommandKind kind, const std::string& bytes, const LineSettings& line,
                std::vector<Chunk>& out);
    std::vector<Chunk> Shape(const std::string& answer, int delayMs, Fault fault) const;

    mutable std::mutex mtx;
    mutable std::condition_variable recorded;
    uint64_t card = 0;
    char first = '\x02';
    std::string closing = "\r\n";
    bool lowerCase = false;
    int readDelayMs = 50;
    int writeDelayMs = 200;
    Fault fault = Fault::None;
    int faultLeft = -1;
    std::string pending;
    std::string skipped;
    std::vector<Received> received;
    std::vector<Command> commands;
};

}  // namespace ascii_reader
