/*
 * Plays a set of card readers, kept by port number, with at most one port open at a time. A
 * typical library call takes the lock, logs itself, passes Enter, which may hold it or make it
 * fail, and then looks for the open reader and the card in its field. Request makes a card Ready,
 * DesfireRst makes it Active, and CosCommand hands frames to the card model in that last state
 * alone. Test commands arrive through Command under the same lock and change the readers, cards,
 * planned failures and forged answers that the calls meet.
 */
#include "reader_bank.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "control_socket.h"
#include "des_block.h"
#include "masterrd_api.h"

namespace masterrd_sim {

namespace {

constexpr int kFailed = 1;
constexpr size_t kCallsKept = 10000;
constexpr unsigned short kDesfireType = 0x0344;
constexpr unsigned short kMifareType = 0x0004;

// strtol would take "+5" as a number, so signs and blanks are refused separately; "4G" fails
// because end stops at the G. Empty text succeeds and gives no bytes.
bool ParseHex(const std::string& text, Bytes& out) {
    out.clear();
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        std::string two = text.substr(i, 2);
        long v = strtol(two.c_str(), &end, 16);
        if (!end || *end != '\0' || two.find_first_of("+- ") != std::string::npos) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool KnownEntry(const std::string& name) {
    for (const char* n : kMasterRDNames)
        if (name == n) return true;
    return false;
}

}  // namespace

ReaderBank& TheBank() {
    static ReaderBank bank;
    return bank;
}

ReaderBank::ReaderBank() {
    Reset();
}

// Needs the lock, except in the constructor. held is left alone: a call still waiting in Enter
// takes its own count off when it leaves, and a zero set here would then become -1.
void ReaderBank::Reset() {
    for (auto& r : readers)
        if (r.second.card) r.second.card->power = Power::Off;
    readers.clear();
    readers[1] = Reader{};
    openPort = 0;
    known.clear();
    failNext.clear();
    tearIn = 0;
    tearLost = false;
    tears = 0;
    spoilRndA = 0;
    forged.clear();
    calls.clear();
}

void ReaderBank::Log(const std::string& call) {
    calls.push_back(call);
    if (calls.size() > kCallsKept) calls.pop_front();
}

// Call it with the lock held; true means the call must fail. Waiting gives the lock up, and test
// commands may change readers and cards meanwhile, so callers look those up after this returns.
bool ReaderBank::Enter(std::unique_lock<std::mutex>& g, const char* name) {
    // One hold stops one call: the name is cleared before the wait, so the next call to the same
    // entry point runs through.
    if (holdName == name) {
        // Held: the call waits (the lock free meanwhile) until released.
        holdName.clear();
        ++held;
        // The predicate covers wake-ups without a release. After 30 seconds the call goes on by
        // itself, so a forgotten release doesn't block it for good.
        holdReleased.wait_for(g, std::chrono::seconds(30), [this] { return released; });
        --held;
    }
    return Failing(name);
}

// A count of 2 fails two calls: it drops to 1, then to 0, where the entry is erased and the third
// call goes through.
bool ReaderBank::Failing(const char* name) {
    auto f = failNext.find(name);
    if (f == failNext.end() || f->second <= 0) return false;
    if (--f->second == 0) failNext.erase(f);
    Log(std::string(name) + "!failed");
    return true;
}

// Switching a reader off gives null here but leaves openPort set, so calls work again once it is
// back on, without a new rf_init_com.
ReaderBank::Reader* ReaderBank::OpenReader() {
    if (openPort == 0) return nullptr;
    auto r = readers.find(openPort);
    if (r == readers.end() || !r->second.on) return nullptr;
    return &r->second;
}

ReaderBank::Card* ReaderBank::CardInField(Reader& reader) {
    if (!reader.field || !reader.card || reader.card->power == Power::Off) return nullptr;
    return reader.card.get();
}

// The setting is kept even without a card, because Lay reads it to power a card put down later.
// Switching on a field that is already on still returns the card to Idle and ends its session.
void ReaderBank::SetField(Reader& reader, bool on) {
    reader.field = on;
    if (!reader.card) return;
    reader.card->power = on ? Power::Idle : Power::Off;
    if (reader.card->model) reader.card->model->Reset();
}

int ReaderBank::InitCom(int port, long baud) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_init_com(" + std::to_string(port) + "," + std::to_string(baud) + ")");
    // A planned failure returns before the old port is closed, whereas an unknown port or a reader
    // that is off leaves no port open.
    if (Enter(g, "rf_init_com")) return kFailed;
    openPort = 0;  // an open port is closed first
    auto r = readers.find(port);
    if (r == readers.end() || !r->second.on) return kFailed;
    openPort = port;
    return 0;
}

int ReaderBank::ClosePort() {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_ClosePort");
    if (Enter(g, "rf_ClosePort")) return kFailed;
    openPort = 0;
    return 0;
}

int ReaderBank::Light(int device, int colour) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_light(" + std::to_string(device) + "," + std::to_string(colour) + ")");
    if (Enter(g, "rf_light") || !OpenReader()) return kFailed;
    return 0;
}

int ReaderBank::Beep(int device, int time) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_beep(" + std::to_string(device) + "," + std::to_string(time) + ")");
    if (Enter(g, "rf_beep") || !OpenReader()) return kFailed;
    return 0;
}

int ReaderBank::AntennaSta(int device, int mode) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_antenna_sta(" + std::to_string(device) + "," + std::to_string(mode) + ")");
    if (Enter(g, "rf_antenna_sta")) return kFailed;
    Reader* r = OpenReader();
    if (!r) return kFailed;
    SetField(*r, mode != 0);
    return 0;
}

int ReaderBank::InitType(int device, int type) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_init_type(" + std::to_string(device) + "," + std::to_string(type) + ")");
    if (Enter(g, "rf_init_type") || !OpenReader() || type != 'A') return kFailed;
    return 0;
}

// Works from any powered state: an Active card falls back to Ready and loses its session, and
// CosCommand then fails until DesfireRst has run again.
int ReaderBank::Request(int device, int mode, unsigned short* cardType) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_request(" + std::to_string(device) + "," + std::to_string(mode) + ")");
    if (Enter(g, "rf_request")) return kFailed;
    Reader* r = OpenReader();
    if (!r) return kFailed;
    Card* card = CardInField(*r);
    if (!card || (mode != 0x26 && mode != 0x52)) return kFailed;
    card->power = Power::Ready;
    if (card->model) card->model->Reset();
    if (cardType) *cardType = card->desfire ? kDesfireType : kMifareType;
    return 0;
}

int ReaderBank::Anticoll(int device, int bits, unsigned char* uid, unsigned char* length) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_anticoll(" + std::to_string(device) + "," + std::to_string(bits) + ")");
    if (Enter(g, "rf_anticoll")) return kFailed;
    Reader* r = OpenReader();
    if (!r) return kFailed;
    Card* card = CardInField(*r);
    if (!card || card->power != Power::Ready) return kFailed;
    // Cascade level 1: a 7-byte UID gives the cascade tag 0x88 and its first three bytes.
    Bytes level1 = card->uid;
    if (level1.size() == 7) level1 = {0x88, card->uid[0], card->uid[1], card->uid[2]};
    // Lay admits UIDs of 4 or 7 bytes, so four bytes are written either way: 04112233445566 goes
    // out as 88 04 11 22.
    if (uid) std::copy(level1.begin(), level1.end(), uid);
    if (length) *length = static_cast<unsigned char>(level1.size());
    return 0;
}

int ReaderBank::DesfireRst(int device, int mode, unsigned char* answer, unsigned char* length) {
    std::unique_lock<std::mutex> g(lock);
    Log("rf_DESFire_rst(" + std::to_string(device) + "," + std::to_string(mode) + ")");
    if (Enter(g, "rf_DESFire_rst")) return kFailed;
    Reader* r = OpenReader();
    if (!r) return kFailed;
    Card* card = CardInField(*r);
    // Any powered state will do, so no Request has to come first. Mifare cards have no model and
    // are refused; as Active is set nowhere else, CosCommand can use card->model without a check.
    if (!card || !card->desfire || (mode != 0x26 && mode != 0x52)) return kFailed;
    Bytes reply = card->model->Activate();
    card->power = Power::Active;
    if (answer) std::copy(reply.begin(), reply.end(), answer);
    if (length) *length = static_cast<unsigned char>(reply.size());
    return 0;
}

int ReaderBank::CosCommand(int device, const unsigned char* command, int length,
                           unsigned char* answer, unsigned char* answerLength) {
    std::unique_lock<std::mutex> g(lock);
    const Bytes frame(command, command + (length > 0 ? length : 0));
    // Logged once the outcome is known, so that one entry holds both the frame and its answer.
    std::string call = "rf_cos_command(" + std::to_string(device) + "," +
                       Hex(frame.data(), frame.size(), " ") + ")";
    if (Enter(g, "rf_cos_command")) return kFailed;
    Reader* r = OpenReader();
    Card* card = r ? CardInField(*r) : nullptr;
    if (!card || card->power != Power::Active || frame.empty()) {
        Log(call + "=no card");
        return kFailed;
    }
    // Counts only commands that reach an active card: after "tear 3" two are answered and the
    // third is torn.
    if (tearIn > 0 && --tearIn == 0) {
        // Torn away from the field: the command done or not, no answer comes back.
        if (tearLost) card->model->Command(frame);
        card->power = Power::Off;
        card->model->Reset();
        // Comes after the last use of card, which points to what the reader holds. known still
        // owns the card, so laying the same UID again brings back its contents.
        r->card.reset();
        ++tears;
        Log(call + (tearLost ? "=torn after" : "=torn before"));
        return kFailed;
    }
    Bytes reply;
    // A forged answer takes the card's place: the frame never reaches the card, whose session
    // stays as it was.
    if (!forged.empty()) {
        reply = forged.front();
        forged.pop_front();
        call += "=forged";
    } else {
        const bool spoil =
            spoilRndA > 0 && frame[0] == 0xAF && card->model->AwaitingAuthentication();
        if (spoil) --spoilRndA;
        reply = card->model->Command(frame, spoil);
    }
    Log(call + "=" + Hex(reply.data(), reply.size(), " "));
    if (answer) std::copy(reply.begin(), reply.end(), answer);
    if (answerLength) *answerLength = static_cast<unsigned char>(reply.size());
    return 0;
}

int ReaderBank::Des(bool encipher, unsigned char* out, const unsigned char* in, long length,
                    const unsigned char* key, long keyLength) {
    const char* name = encipher ? "des_encrypt" : "des_decrypt";
    {
        std::unique_lock<std::mutex> g(lock);
        Log(name);
        if (Enter(g, name)) return kFailed;
    }
    if (!out || !in || !key || keyLength != 8 || length <= 0 || length % 8 != 0) return kFailed;
    // Blocks are handled one by one without chaining, so 16 bytes make two independent blocks. The
    // local block lets out and in be the same buffer.
    for (long at = 0; at < length; at += 8) {
        uint8_t block[8];
        if (encipher)
            DesEncipher(key, in + at, block);
        else
            DesDecipher(key, in + at, block);
        memcpy(out + at, block, 8);
    }
    return 0;
}

int ReaderBank::Uncalled(const char* name) {
    std::unique_lock<std::mutex> g(lock);
    Log(name);
    return kFailed;
}

// A trailing "port N" is cut off words first, so the checks after it count the same words with or
// without a port. The default port is 1.
std::string ReaderBank::Lay(std::vector<std::string>& words) {
    // card desfire|mifare UID [port N] | card none [port N]
    long port = 1;
    if (words.size() >= 2 && words[words.size() - 2] == "port") {
        if (!velt_sim::ParseDecimal(words.back(), port) || port < 1)
            return "ERR bad port " + words.back();
        words.resize(words.size() - 2);
    }
    if (words.size() < 2) return "ERR card needs desfire UID, mifare UID or none";
    auto at = readers.find(static_cast<int>(port));
    if (at == readers.end()) return "ERR no reader on port " + std::to_string(port);
    Reader& reader = at->second;
    // The old card leaves before the rest of the line is checked, so an ERR from here on leaves
    // the reader empty.
    if (reader.card) {
        reader.card->power = Power::Off;
        if (reader.card->model) reader.card->model->Reset();
        reader.card.reset();
    }
    if (words[1] == "none") return words.size() == 2 ? "OK" : "ERR card none takes no UID";
    const bool desfire = words[1] == "desfire";
    if (!desfire && words[1] != "mifare") return "ERR unknown card kind " + words[1];
    if (words.size() != 3) return "ERR card " + words[1] + " needs its UID";
    Bytes uid;
    const size_t size = desfire ? 7 : 4;
    if (!ParseHex(words[2], uid) || uid.size() != size)
        return "ERR the UID of a " + words[1] + " card is " + std::to_string(size * 2) +
               " hexadecimal digits";
    const std::string id = Upper(words[2]);
    // known keeps cards laid since the last reset, whether on a reader or not, so a UID laid again
    // comes back with its keys and files.
    std::shared_ptr<Card>& card = known[id];
    if (card && card->desfire != desfire) return "ERR " + id + " is known as another kind";
    if (!card) {
        card = std::make_shared<Card>();
        card->desfire = desfire;
        card->uid = uid;
        if (desfire) card->model.reset(new DesfireCard(uid));
    }
    // A card is on one reader at a time.
    for (auto& r : readers)
        if (r.second.card == card) r.second.card.reset();
    card->power = reader.on && reader.field ? Power::Idle : Power::Off;
    if (card->model) card->model->Reset();
    reader.card = card;
    return "OK";
}

// A UID also finds a card that lies on no reader. Without one, the card on the open port is shown,
// or on port 1 when none is open.
std::string ReaderBank::Dump(const std::vector<std::string>& words) {
    std::shared_ptr<Card> card;
    if (words.size() > 1) {
        auto k = known.find(Upper(words[1]));
        if (k == known.end()) return "ERR no card " + words[1];
        card = k->second;
    } else {
        auto r = readers.find(openPort ? openPort : 1);
        if (r != readers.end()) card = r->second.card;
        if (!card) return "ERR no card on the reader";
    }
    if (!card->desfire) return "OK mifare " + Hex(card->uid.data(), card->uid.size());
    return "OK " + card->model->Dump();
}

std::string ReaderBank::Command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "ERR empty command";
    // A held call gives this lock up while it waits, which is what lets "release" and "held" get
    // through.
    std::lock_guard<std::mutex> g(lock);
    const std::string& verb = words[0];
    long n = 0;
    if (verb == "reader") {
        if (words.size() != 3 || !velt_sim::ParseDecimal(words[1], n) || n < 1 ||
            (words[2] != "on" && words[2] != "off"))
            return "ERR reader needs a port and on or off";
        // Adds the reader if the port is new. This is the one way to get a second port, because
        // card and rf_init_com look for existing readers.
        Reader& r = readers[static_cast<int>(n)];
        r.on = words[2] == "on";
        if (r.card) {
            r.card->power = r.on && r.field ? Power::Idle : Power::Off;
            if (r.card->model) r.card->model->Reset();
        }
        return "OK";
    }
    if (verb == "card") return Lay(words);
    if (verb == "tear") {
        if (words.size() < 2 || words.size() > 3 || !velt_sim::ParseDecimal(words[1], n) || n < 0 ||
            (words.size() == 3 && words[2] != "lost"))
            return "ERR tear needs a count and optionally lost";
        tearIn = static_cast<int>(n);
        tearLost = words.size() == 3;
        return "OK";
    }
    if (verb == "tears") return "OK " + std::to_string(tears);
    if (verb == "hold") {
        if (words.size() != 2 || !KnownEntry(words[1]))
            return "ERR hold needs an entry point of the library";
        // Replaces an earlier hold that no call has met yet. released must go back to false, or
        // the next call would pass straight through its wait.
        holdName = words[1];
        released = false;
        return "OK";
    }
    if (verb == "release") {
        holdName.clear();
        released = true;
        holdReleased.notify_all();
        return "OK";
    }
    if (verb == "held") return "OK " + std::to_string(held);
    if (verb == "fail") {
        if (words.size() < 2 || words.size() > 3 || !KnownEntry(words[1]))
            return "ERR fail needs an entry point of the library";
        n = 1;
        if (words.size() == 3 && (!velt_sim::ParseDecimal(words[2], n) || n < 0))
            return "ERR bad count";
        // Without a count one call fails; 0 calls off the failures still planned.
        if (n == 0)
            failNext.erase(words[1]);
        else
            failNext[words[1]] = static_cast<int>(n);
        return "OK";
    }
    if (verb == "wrongrnda") {
        n = 1;
        if (words.size() > 2 ||
            (words.size() == 2 && (!velt_sim::ParseDecimal(words[1], n) || n < 0)))
            return "ERR bad count";
        spoilRndA = static_cast<int>(n);
        return "OK";
    }
    if (verb == "forge") {
        Bytes reply;
        if (words.size() != 2 || (words[1] != "-" && !ParseHex(words[1], reply)))
            return "ERR forge needs the answer in hexadecimal, or -";
        // Answers queue up and go out in order, one per card command. "-" queues an empty one,
        // which the caller sees as success with length 0.
        forged.push_back(reply);
        return "OK";
    }
    if (verb == "dump") return Dump(words);
    if (verb == "calls") {
        if (words.size() == 2 && words[1] == "clear") {
            calls.clear();
            return "OK";
        }
        std::string out = "OK";
        for (const std::string& c : calls) out += (out.size() > 2 ? "; " : " ") + c;
        return out;
    }
    if (verb == "reset") {
        // Waiting calls are let go, but they need the lock to go on and so meet the state after
        // Reset. released stays true, so a hold not yet met no longer stops its call.
        released = true;
        holdReleased.notify_all();
        Reset();
        return "OK";
    }
    return "ERR unknown command " + verb;
}

}  // namespace masterrd_sim
