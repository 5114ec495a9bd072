/*
 * Turns the host's bytes into commands and the commands into timed answer chunks, which the caller
 * has to send. Input appends to a buffer kept between calls, TakeCommand cuts commands off its
 * front, Answer records each one and applies the current fault, and Shape shortens or splits the
 * result. The model's public methods take its one mutex; the private helpers run with it already
 * held, so a public method called from them would deadlock.
 */
#include "card_reader_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace ascii_reader {

namespace {

constexpr size_t kWriteLength = 14;  // "BD", 10 digits, "BS"
constexpr char kWritten[] = "Y\r\n";
constexpr char kRefused[] = "N\r\n";

const struct {
    Fault fault;
    const char* name;
} kFaultNames[] = {
    {Fault::None, "none"},   {Fault::Silent, "silent"}, {Fault::ShortByOne, "short"},
    {Fault::Split, "split"}, {Fault::NoHex, "no-hex"},  {Fault::Refuse, "refuse"},
};

bool UpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Whether the bytes so far can still become a write command.
bool WritePrefix(const std::string& bytes) {
    // Starts at 2 because the caller has matched "BD"; bytes past the fourteenth belong to
    // whatever follows and are not judged.
    for (size_t i = 2; i < bytes.size() && i < kWriteLength; ++i) {
        if (i < 12 && !UpperHex(bytes[i])) return false;
        if (i == 12 && bytes[i] != 'B') return false;
        if (i == 13 && bytes[i] != 'S') return false;
    }
    return true;
}

}  // namespace

bool FaultByName(const std::string& name, Fault& fault) {
    for (const auto& f : kFaultNames) {
        if (name == f.name) {
            fault = f.fault;
            return true;
        }
    }
    // An unknown name leaves the caller's fault as it was.
    return false;
}

const char* FaultName(Fault fault) {
    for (const auto& f : kFaultNames)
        if (f.fault == fault) return f.name;
    return "?";
}

std::string ReadAnswer(uint64_t card, char first, const std::string& closing, bool lowerCase) {
    char digits[32];
    // The mask keeps the low 40 bits, so the number never needs more than ten digits: 305419896
    // gives "0012345678".
    snprintf(digits, sizeof digits, lowerCase ? "%010" PRIx64 : "%010" PRIX64,
             card & ((uint64_t{1} << 40) - 1));
    std::string answer(1, first);
    answer += digits;
    answer += closing.substr(0, 2);
    // One byte, ten digits and two closing bytes make 13; a shorter closing is padded, so "\n"
    // becomes "\n\r".
    answer.resize(13, '\r');
    return answer;
}

uint64_t CardReaderModel::Card() const {
    std::lock_guard<std::mutex> g(mtx);
    return card;
}

void CardReaderModel::SetCard(uint64_t number) {
    std::lock_guard<std::mutex> g(mtx);
    card = number;
}

void CardReaderModel::SetAnswerForm(char firstByte, const std::string& closingBytes, bool lower) {
    std::lock_guard<std::mutex> g(mtx);
    first = firstByte;
    closing = closingBytes;
    lowerCase = lower;
}

void CardReaderModel::SetDelays(int readMs, int writeMs) {
    std::lock_guard<std::mutex> g(mtx);
    readDelayMs = readMs;
    writeDelayMs = writeMs;
}

void CardReaderModel::SetFault(Fault f, int count) {
    std::lock_guard<std::mutex> g(mtx);
    // A count of 0 switches the fault off; a negative one lasts, since Answer counts down only
    // from positive values.
    fault = count == 0 ? Fault::None : f;
    faultLeft = count;
}

Fault CardReaderModel::CurrentFault() const {
    std::lock_guard<std::mutex> g(mtx);
    return fault;
}

std::vector<Chunk> CardReaderModel::Input(const std::string& bytes, const LineSettings& line) {
    std::vector<Chunk> out;
    std::lock_guard<std::mutex> g(mtx);
    received.push_back({Clock::now(), bytes});
    pending += bytes;
    // One call may bring several commands or only part of one; an unfinished command stays in the
    // buffer for the next call.
    while (TakeCommand(out, line)) {
    }
    recorded.notify_all();
    return out;
}

bool CardReaderModel::TakeCommand(std::vector<Chunk>& out, const LineSettings& line) {
    const size_t start = pending.find('B');
    // Without a "B", start is npos and the whole buffer counts as skipped.
    skipped += pending.substr(0, start);
    if (start == std::string::npos) {
        pending.clear();
        return false;
    }
    pending.erase(0, start);
    if (pending.size() < 2) return false;
    if (pending[1] == 'R') {
        Answer(CommandKind::Read, pending.substr(0, 2), line, out);
        pending.erase(0, 2);
        return true;
    }
    if (pending[1] == 'D' && WritePrefix(pending)) {
        // "BD12" may still become a write and waits, while "BDx" has already failed the prefix
        // test and is skipped.
        if (pending.size() < kWriteLength) return false;
        Answer(CommandKind::Write, pending.substr(0, kWriteLength), line, out);
        pending.erase(0, kWriteLength);
        return true;
    }
    // Not a command: its "B" is skipped, the rest looked at again.
    skipped += pending[0];
    // Dropping just one byte lets a command inside a broken one be found: "BD12BR" ends as a read,
    // with "BD12" skipped.
    pending.erase(0, 1);
    return true;
}

void CardReaderModel::Answer(CommandKind kind, const std::string& bytes, const LineSettings& line,
                             std::vector<Chunk>& out) {
    Command c;
    c.time = Clock::now();
    c.kind = kind;
    c.bytes = bytes;
    c.answered = line.rate == 9600 && line.eightN1 && fault != Fault::Silent;
    // On wrong line settings the fault is neither noted nor used up. The copy is taken before the
    // countdown, so the last counted command still gets the fault; silent ones count too.
    if (line.rate == 9600 && line.eightN1) {
        c.fault = fault;
        if (faultLeft > 0 && --faultLeft == 0) fault = Fault::None;
    }
    commands.push_back(c);
    if (!c.answered) return;
    std::string answer;
    int delay = readDelayMs;
    if (kind == CommandKind::Read) {
        answer = ReadAnswer(card, first, closing, lowerCase);
        if (c.fault == Fault::NoHex) answer.replace(1, 10, "??????????");
    } else {
        delay = writeDelayMs;
        // A shortened or split answer still stores the number; "BD0012345678BS" sets the card to
        // 305419896.
        const bool stored = c.fault != Fault::NoHex && c.fault != Fault::Refuse;
        if (stored) card = strtoull(bytes.substr(2, 10).c_str(), nullptr, 16);
        answer = c.fault == Fault::NoHex ? "?\r\n" : kWritten;
    }
    if (c.fault == Fault::Refuse) answer = kRefused;
    std::vector<Chunk> shaped = Shape(answer, delay, c.fault);
    out.insert(out.end(), shaped.begin(), shaped.end());
}

std::vector<Chunk> CardReaderModel::Shape(const std::string& answer, int delayMs, Fault f) const {
    if (f == Fault::ShortByOne) return {{delayMs, answer.substr(0, answer.size() - 1)}};
    if (f == Fault::Split) {
        // The 13-byte answer splits into 6 and 7 bytes, "Y\r\n" into 1 and 2.
        const size_t half = answer.size() / 2;
        return {{delayMs, answer.substr(0, half), false}, {0, answer.substr(half), true}};
    }
    return {{delayMs, answer}};
}

std::vector<Received> CardReaderModel::ReceivedBytes() const {
    std::lock_guard<std::mutex> g(mtx);
    return received;
}

std::string CardReaderModel::AllReceived() const {
    std::lock_guard<std::mutex> g(mtx);
    std::string all;
    for (const Received& r : received) all += r.bytes;
    return all;
}

std::vector<Command> CardReaderModel::Commands() const {
    std::lock_guard<std::mutex> g(mtx);
    return commands;
}

size_t CardReaderModel::CommandCount() const {
    std::lock_guard<std::mutex> g(mtx);
    return commands.size();
}

int CardReaderModel::CountOf(CommandKind kind) const {
    std::lock_guard<std::mutex> g(mtx);
    int n = 0;
    for (const Command& c : commands)
        if (c.kind == kind) ++n;
    return n;
}

bool CardReaderModel::WaitForCommands(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(mtx);
    // Commands already recorded satisfy the wait at once; false means the timeout passed with
    // fewer than n.
    return recorded.wait_for(l, timeout, [&] { return commands.size() >= n; });
}

std::string CardReaderModel::Skipped() const {
    std::lock_guard<std::mutex> g(mtx);
    return skipped;
}

// Unfinished input, the card and the fault are kept, so a command begun before the call can still
// complete after it.
void CardReaderModel::ClearRecords() {
    std::lock_guard<std::mutex> g(mtx);
    received.clear();
    commands.clear();
    skipped.clear();
}

}  // namespace ascii_reader
