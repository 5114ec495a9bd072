/*
 * Plays the protocol side of the reader without any port: host bytes go in, and timed answer
 * chunks come out. Input cuts the byte stream into checked frames, Answer picks the dialect and
 * works out the reply, BuildFrame wraps it, and Shape applies the switches that spoil or delay it.
 * Frames are recorded whether or not they are answered, and bytes outside them are kept apart. One
 * non-recursive mutex guards the state, so the private helpers run with it held and must not call
 * the public methods that lock it.
 */
#include "reader_model.h"

namespace frame_reader {

namespace {

constexpr size_t kMinFrame = 8;
// The length field counts the whole frame: 8 bytes of framing and at most 64 of data.
constexpr size_t kMaxFrame = 64 + 8;

uint8_t Xor(const std::string& bytes, size_t count) {
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) x ^= static_cast<uint8_t>(bytes[i]);
    return x;
}

std::string LittleEndian(uint64_t v) {
    // The lowest byte goes first: 0x1234 becomes 34 12 and six zero bytes.
    std::string s;
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

}  // namespace

std::string BuildFrame(uint8_t h1, uint8_t h2, uint8_t command, const std::string& data) {
    // The 8 are the start byte, two length bytes, two headers, the command and two check bytes.
    const size_t length = data.size() + 8;
    std::string f;
    f += '\x01';
    f += static_cast<char>(length & 0xFF);
    f += static_cast<char>((length >> 8) & 0xFF);
    f += static_cast<char>(h1);
    f += static_cast<char>(h2);
    f += static_cast<char>(command);
    f += data;
    // Covers the bytes so far, start byte included; the complement follows. The frame 01 08 00 10
    // 80 E0 has the xor 79, so it ends in 79 86.
    const uint8_t x = Xor(f, f.size());
    f += static_cast<char>(x);
    f += static_cast<char>(x ^ 0xFF);
    return f;
}

bool SetSwitchByName(Switches& s, const std::string& name, bool on) {
    // Pairs names with pointers to members, so one loop can set whichever flag matches. An unknown
    // name leaves s as it was.
    const std::pair<const char*, bool Switches::*> names[] = {
        {"silent", &Switches::silent},
        {"swapped-check", &Switches::swappedCheck},
        {"short-answers", &Switches::shortAnswers},
        {"split-answer", &Switches::splitAnswer},
        {"late-answer", &Switches::lateAnswer},
        {"duplicate-answer", &Switches::duplicateAnswer},
        {"no-tag", &Switches::noTag},
        {"wrong-echo", &Switches::wrongEcho},
    };
    for (const auto& n : names) {
        if (name == n.first) {
            s.*(n.second) = on;
            return true;
        }
    }
    return false;
}

ReaderModel::ReaderModel(Dialect d, int r) : dialect(d), rate(r) {
    SetVersion(5, 1, 2, "00012345");
    applications = {{1, 2, 5}, {6, 1, 0}};
}

int ReaderModel::Rate() const {
    std::lock_guard<std::mutex> g(mtx);
    return rate;
}

void ReaderModel::SetRate(int r) {
    std::lock_guard<std::mutex> g(mtx);
    rate = r;
}

Switches ReaderModel::GetSwitches() const {
    std::lock_guard<std::mutex> g(mtx);
    return switches;
}

void ReaderModel::SetSwitches(const Switches& s) {
    std::lock_guard<std::mutex> g(mtx);
    switches = s;
}

void ReaderModel::SkipNext(int n) {
    std::lock_guard<std::mutex> g(mtx);
    skip = n;
}

std::vector<Chunk> ReaderModel::Input(const std::string& bytes, const LineSettings& line) {
    std::vector<Chunk> out;
    std::lock_guard<std::mutex> g(mtx);
    // Bytes left from an earlier call stay in front, so a frame may arrive in pieces.
    pending += bytes;
    for (;;) {
        // Sync on a start byte; what comes before it is outside any frame.
        size_t start = pending.find('\x01');
        // Without a start byte, start is npos: everything moves to the outside bytes and the loop
        // ends on the empty buffer.
        outside += pending.substr(0, start);
        pending.erase(0, start);
        if (pending.size() < 3) break;
        const size_t length = static_cast<uint8_t>(pending[1]) |
                              static_cast<size_t>(static_cast<uint8_t>(pending[2])) << 8;
        // A length out of range is rejected at once; waiting for it could hold back real frames
        // behind a stray 01.
        const bool lengthOk = length >= kMinFrame && length <= kMaxFrame;
        if (lengthOk && pending.size() < length) break;  // the rest is on its way
        const uint8_t x = lengthOk ? Xor(pending, length - 2) : 0;
        if (!lengthOk || static_cast<uint8_t>(pending[length - 2]) != x ||
            static_cast<uint8_t>(pending[length - 1]) != static_cast<uint8_t>(x ^ 0xFF)) {
            // Drops just the start byte, not the announced length, because a real frame may begin
            // inside the rejected bytes.
            outside += pending[0];  // not a frame: look for the next start byte
            pending.erase(0, 1);
            continue;
        }
        RecordedFrame f;
        f.time = std::chrono::steady_clock::now();
        f.rate = line.rate;
        f.eightN1 = line.eightN1;
        f.header1 = static_cast<uint8_t>(pending[3]);
        f.header2 = static_cast<uint8_t>(pending[4]);
        f.command = static_cast<uint8_t>(pending[5]);
        f.data = pending.substr(6, length - 8);
        pending.erase(0, length);

        uint8_t h1 = 0, h2 = 0;
        std::string data;
        // The order matters: on a wrong line or with the silent switch, Answer does not run, so
        // the command changes nothing in the model.
        if (line.rate == rate && line.eightN1 && !switches.silent && Answer(f, h1, h2, data)) {
            // Reached only by commands that would be answered, so others do not use up a skip.
            // Answer has already run: a skipped block write still stores its bytes.
            if (skip > 0) {
                --skip;
            } else {
                f.answered = true;
                // Cuts the data before framing, so the short answer still has a correct length and
                // check: a 4-byte block is sent as 2 bytes.
                if (switches.shortAnswers) data.resize(data.size() / 2);
                for (Chunk& c : Shape(BuildFrame(h1, h2, f.command, data))) out.push_back(c);
            }
        }
        frames.push_back(f);
        recorded.notify_all();
    }
    return out;
}

std::vector<Chunk> ReaderModel::Shape(const std::string& frame) const {
    std::string bytes = frame;
    // Puts the complement before the xor. The two always differ, so the host's check fails.
    if (switches.swappedCheck) std::swap(bytes[bytes.size() - 1], bytes[bytes.size() - 2]);
    // Comes after the swap and before the split: both copies share the swapped check, and a split
    // then falls exactly between them.
    if (switches.duplicateAnswer) bytes += bytes;
    const int delay = switches.lateAnswer ? kLateMs : 0;
    if (!switches.splitAnswer) return {{delay, bytes}};
    const size_t half = bytes.size() / 2;
    // The second delay counts from the first chunk, not from the command.
    return {{delay, bytes.substr(0, half)}, {kSplitGapMs, bytes.substr(half)}};
}

bool ReaderModel::Answer(const RecordedFrame& f, uint8_t& h1, uint8_t& h2, std::string& data) {
    if (dialect == Dialect::Transpo) {
        // Another header gets no answer, though the frame is still recorded.
        if (f.header1 != 0x10 || f.header2 != 0x80) return false;
        h1 = 0x10;
        return AnswerTranspo(f, h2, data);
    }
    if (f.header1 != 0x03) return false;
    h1 = 0x03;
    h2 = f.header2;
    return AnswerLowband(f, data);
}

bool ReaderModel::AnswerTranspo(const RecordedFrame& f, uint8_t& h2, std::string& data) {
    h2 = 0x80;
    switch (f.command) {
        case 0xE0:
            data = version;
            return true;
        case 0x20:
            if (f.data.size() != 1) return false;
            if (switches.noTag) {
                // The status sits in the second header byte: 82 with no data instead of 80.
                h2 = 0x82;
                return true;
            }
            {
                // A block not set before is created here as four zero bytes.
                const auto& b = blocks[static_cast<uint8_t>(f.data[0])];
                data.assign(reinterpret_cast<const char*>(b.data()), 4);
            }
            return true;
        case 0x21:
            // One byte of block number and four of content; the answer to a write carries no data.
            if (f.data.size() != 5) return false;
            if (switches.noTag) {
                h2 = 0x82;
                return true;
            }
            for (int i = 0; i < 4; ++i)
                blocks[static_cast<uint8_t>(f.data[0])][i] = static_cast<uint8_t>(f.data[1 + i]);
            return true;
        default:
            return false;
    }
}

bool ReaderModel::AnswerLowband(const RecordedFrame& f, std::string& data) {
    const int app = f.header2;
    const char noTagStatus = '\x01';
    if (app == 1 && f.command == 0x40) {
        data = std::string(1, '\0');
        // Three bytes per application follow the zero status byte, so the two entries set by the
        // constructor give 7 bytes of data.
        for (const auto& a : applications) data.append(reinterpret_cast<const char*>(a.data()), 3);
        return true;
    }
    if (app == 1 && f.command == 0x43) {
        if (f.data.size() != 2) return false;
        outputs[static_cast<uint8_t>(f.data[0])] = static_cast<uint8_t>(f.data[1]);
        ++outputCommands;
        return true;
    }
    if (app == 6 && f.command == 0x41) return f.data == std::string(1, '\x0A');
    if (app == 6 && f.command == 0x61) {
        if (switches.noTag) {
            data = std::string(1, noTagStatus);
            return true;
        }
        // The explicit length 2 is needed: read as a C string, the literal would end at its
        // leading zero byte.
        data = std::string("\x00\x01", 2) + LittleEndian(tag);
        return true;
    }
    if (app == 6 && f.command == 0x62) {
        if (f.data.size() != 8) return false;
        if (switches.noTag) {
            data = std::string(1, noTagStatus);
            return true;
        }
        std::string echo = f.data;
        if (switches.wrongEcho) {
            // The xor value is not zero, so the first byte is sure to differ. The tag keeps its
            // old number in this case.
            echo[0] = static_cast<char>(echo[0] ^ 0x5A);
        } else {
            tag = 0;
            // Reverses LittleEndian: starting from the last byte, each step shifts the number up,
            // and byte 0 ends lowest.
            for (int i = 7; i >= 0; --i) tag = tag << 8 | static_cast<uint8_t>(f.data[i]);
        }
        data = std::string(1, '\0') + echo;
        return true;
    }
    if ((app >= 2 && app <= 5) || app == 7) {
        if (f.command != 0x49) return false;
        // Only the application number is recorded, in order of arrival and with repeats; the
        // answer has no data.
        setUps.push_back(app);
        return true;
    }
    return false;
}

std::vector<RecordedFrame> ReaderModel::Frames() const {
    std::lock_guard<std::mutex> g(mtx);
    return frames;
}

size_t ReaderModel::FrameCount() const {
    std::lock_guard<std::mutex> g(mtx);
    return frames.size();
}

bool ReaderModel::WaitForFrame(size_t from, std::chrono::milliseconds timeout,
                               const std::function<bool(const RecordedFrame&)>& test) const {
    std::unique_lock<std::mutex> l(mtx);
    // Lives outside the predicate, so a frame that failed the test is not tested again at the next
    // wake-up.
    size_t seen = from;
    return recorded.wait_for(l, timeout, [&] {
        // The test runs with the mutex held, so it must not call the model's locking methods. An
        // empty test accepts any frame from index from on.
        for (; seen < frames.size(); ++seen)
            if (!test || test(frames[seen])) return true;
        return false;
    });
}

std::string ReaderModel::Outside() const {
    std::lock_guard<std::mutex> g(mtx);
    return outside;
}

// Frame indexes start again at 0, so a count taken before this must not be passed to WaitForFrame.
// Blocks, tag, outputs and switches stay.
void ReaderModel::ClearRecords() {
    std::lock_guard<std::mutex> g(mtx);
    frames.clear();
    outside.clear();
    setUps.clear();
    outputCommands = 0;
}

std::array<uint8_t, 4> ReaderModel::Block(int n) const {
    std::lock_guard<std::mutex> g(mtx);
    auto it = blocks.find(n);
    return it == blocks.end() ? std::array<uint8_t, 4>{} : it->second;
}

void ReaderModel::SetBlock(int n, const std::array<uint8_t, 4>& bytes) {
    std::lock_guard<std::mutex> g(mtx);
    blocks[n] = bytes;
}

void ReaderModel::SetVersion(uint8_t minor, uint8_t major, uint8_t count,
                             const std::string& serial) {
    std::lock_guard<std::mutex> g(mtx);
    // Builds the answer to command E0. The constructor's values give 05 01 00 02, the eight serial
    // characters and a closing zero: 13 bytes.
    version.clear();
    version += static_cast<char>(minor);
    version += static_cast<char>(major);
    version += '\0';
    version += static_cast<char>(count);
    version += serial;
    version += '\0';
}

uint64_t ReaderModel::Tag() const {
    std::lock_guard<std::mutex> g(mtx);
    return tag;
}

void ReaderModel::SetTag(uint64_t number) {
    std::lock_guard<std::mutex> g(mtx);
    tag = number;
}

void ReaderModel::SetApplications(const std::vector<std::array<uint8_t, 3>>& list) {
    std::lock_guard<std::mutex> g(mtx);
    applications = list;
}

int ReaderModel::Output(int n) const {
    std::lock_guard<std::mutex> g(mtx);
    // Uses find, not the index operator, so asking for an output does not create it; one not set
    // reads as 0.
    auto it = outputs.find(n);
    return it == outputs.end() ? 0 : it->second;
}

int ReaderModel::OutputCommands() const {
    std::lock_guard<std::mutex> g(mtx);
    return outputCommands;
}

std::vector<int> ReaderModel::SetUps() const {
    std::lock_guard<std::mutex> g(mtx);
    return setUps;
}

}  // namespace frame_reader
