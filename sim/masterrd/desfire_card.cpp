/*
 * Plays the card's side of a DESFire conversation: a native command frame comes in, and an answer
 * goes out with its status in the first byte. Command routes the frame to a handler, which checks
 * length, selection, access and arguments before it changes stored data. The handlers share the
 * session (selected level, authenticated key, session key, a half-done authentication, a half-sent
 * application list), so the order of frames matters: select, authenticate in two passes, then
 * work. Applications are appended and not removed, which keeps the selected index valid.
 */
#include "desfire_card.h"

#include <algorithm>
#include <cstdio>

#include "des_block.h"

namespace masterrd_sim {

namespace {

enum Status : uint8_t {
    kOk = 0x00,
    kIllegalCommand = 0x1C,
    kIntegrityError = 0x1E,
    kNoSuchKey = 0x40,
    kLengthError = 0x7E,
    kPermissionDenied = 0x9D,
    kParameterError = 0x9E,
    kApplicationNotFound = 0xA0,
    kAuthenticationError = 0xAE,
    kAdditionalFrame = 0xAF,
    kBoundaryError = 0xBE,
    kCountError = 0xCE,
    kDuplicate = 0xDE,
    kFileNotFound = 0xF0,
};

constexpr size_t kMaxApplications = 28;
constexpr size_t kIdsPerFrame = 19;
// As an access right this value lets anyone in. Key numbers stop at 13, since CreateApplication
// allows at most 14 keys, so it can't be mistaken for one.
constexpr uint8_t kFreeAccess = 0xE;
const uint8_t kAnswerToSelect[] = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80};

Bytes Answer(uint8_t status) {
    return Bytes{status};
}

// Three bytes, low byte first: 20 01 00 gives 0x000120, or 288. The caller must have checked that
// the frame reaches at + 2. Results stay below 2^24, so adding an offset and a length doesn't
// overflow.
size_t Number3(const Bytes& frame, size_t at) {
    return frame[at] | frame[at + 1] << 8 | frame[at + 2] << 16;
}

Key Block(const uint8_t* from) {
    Key k;
    std::copy(from, from + 8, k.begin());
    return k;
}

Key Encipher(const Key& key, const Key& in) {
    Key out;
    DesEncipher(key.data(), in.data(), out.data());
    return out;
}

Key Xor(const Key& a, const Key& b) {
    Key out;
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return out;
}

// The first byte goes to the end: 01 02 03 04 05 06 07 08 becomes 02 03 04 05 06 07 08 01. In an
// authentication each side returns the other's random number turned this way.
Key RotateLeft(const Key& in) {
    Key out;
    for (size_t i = 0; i < 8; ++i) out[i] = in[(i + 1) % 8];
    return out;
}

// The reader deciphers to send, chaining each block on the one before; the card recovers
// the plain blocks by enciphering.
Bytes Recover(const Key& key, const uint8_t* data, size_t blocks) {
    Bytes plain;
    Key chain{};
    for (size_t b = 0; b < blocks; ++b) {
        Key sent = Block(data + 8 * b);
        Key p = Xor(Encipher(key, sent), chain);
        plain.insert(plain.end(), p.begin(), p.end());
        // The next block was chained on the bytes as sent, so those are kept and not the plain
        // block.
        chain = sent;
    }
    return plain;
}

}  // namespace

// Works low bit first with the reversed polynomial 0x8408. The register starts at 0x6363, so a
// length of zero gives 63 63.
std::array<uint8_t, 2> CrcA(const uint8_t* data, size_t length) {
    unsigned crc = 0x6363;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

std::string Hex(const uint8_t* data, size_t length, const char* between) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        if (i > 0) out += between;
        snprintf(two, sizeof two, "%02X", data[i]);
        out += two;
    }
    return out;
}

DesfireCard::DesfireCard(const Bytes& id)
    : uid(id), piccKeys(1, Key{}), random(std::random_device{}()) {}

// Ends the session but keeps keys, applications and files. The old session key stays in memory;
// ChangeKey doesn't use it while authenticatedKey is -1.
void DesfireCard::Reset() {
    selected = -1;
    authenticatedKey = -1;
    pending.active = false;
    moreIdsFrom = 0;
}

Bytes DesfireCard::Activate() {
    Reset();
    Bytes answer = uid;
    answer.insert(answer.end(), std::begin(kAnswerToSelect), std::end(kAnswerToSelect));
    return answer;
}

Key DesfireCard::RandomBlock() {
    Key k;
    uint64_t value = random();
    for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(value >> (8 * i));
    return k;
}

// The reference may point into applications, so don't keep it across CreateApplication, whose
// push_back can move the elements.
std::vector<Key>& DesfireCard::Keys() {
    return selected < 0 ? piccKeys : applications[static_cast<size_t>(selected)].keys;
}

uint8_t DesfireCard::Settings() const {
    return selected < 0 ? piccSettings : applications[static_cast<size_t>(selected)].settings;
}

// 0xAF continues either a pending authentication or an unfinished application list; with neither
// under way it reaches the switch and is refused as illegal. Any other command drops both, so a
// later 0xAF can't pick up an old exchange.
Bytes DesfireCard::Command(const Bytes& frame, bool spoilRndA) {
    if (frame.empty()) return Answer(kLengthError);
    const uint8_t code = frame[0];
    if (pending.active && code == kAdditionalFrame) return AuthenticateSecond(frame, spoilRndA);
    pending.active = false;  // any other command abandons an authentication under way
    if (code == kAdditionalFrame && moreIdsFrom > 0) return MoreApplicationIds();
    moreIdsFrom = 0;
    switch (code) {
        case 0x0A:
            return Authenticate(frame);
        case 0x5A:
            return SelectApplication(frame);
        case 0xCA:
            return CreateApplication(frame);
        case 0x6A:
            return GetApplicationIds(frame);
        case 0x6F:
            return GetFileIds(frame);
        case 0xCD:
            return CreateDataFile(frame);
        case 0xC4:
            return ChangeKey(frame);
        case 0x3D:
            return WriteData(frame);
        case 0xBD:
            return ReadData(frame);
        default:
            return Answer(kIllegalCommand);
    }
}

// First pass: a new random block goes out enciphered with the chosen key, and its plain form waits
// in pending for the second pass. At card level the one valid key number is 0.
Bytes DesfireCard::Authenticate(const Bytes& frame) {
    authenticatedKey = -1;  // a new authentication ends the old one, whatever its outcome
    if (frame.size() != 2) return Answer(kLengthError);
    const std::vector<Key>& keys = Keys();
    if (frame[1] >= keys.size()) return Answer(kNoSuchKey);
    pending.active = true;
    pending.keyNumber = frame[1];
    pending.rndB = RandomBlock();
    Key challenge = Encipher(keys[frame[1]], pending.rndB);
    Bytes answer{kAdditionalFrame};
    answer.insert(answer.end(), challenge.begin(), challenge.end());
    return answer;
}

Bytes DesfireCard::AuthenticateSecond(const Bytes& frame, bool spoilRndA) {
    // Cleared before the checks, so a failed second pass can't be tried again against the same
    // RndB.
    pending.active = false;
    if (frame.size() != 17) return Answer(kLengthError);
    // The key number is still in range: another command between the passes would have cleared
    // pending, so the selection can't have changed since Authenticate.
    const Key key = Keys()[static_cast<size_t>(pending.keyNumber)];
    Bytes plain = Recover(key, frame.data() + 1, 2);
    Key rndA = Block(plain.data());
    Key rndBRotated = Block(plain.data() + 8);
    if (rndBRotated != RotateLeft(pending.rndB)) return Answer(kAuthenticationError);
    authenticatedKey = pending.keyNumber;
    // Half of each random number: RndA starting 11 22 33 44 and RndB starting A1 A2 A3 A4 give the
    // session key 11 22 33 44 A1 A2 A3 A4.
    for (size_t i = 0; i < 4; ++i) {
        sessionKey[i] = rndA[i];
        sessionKey[i + 4] = pending.rndB[i];
    }
    Key rndARotated = RotateLeft(rndA);
    // The answer keeps its length and its good status, but the RndA inside no longer matches. The
    // card itself counts as authenticated all the same.
    if (spoilRndA) rndARotated[0] ^= 0xFF;
    Key proof = Encipher(key, rndARotated);
    Bytes answer{kOk};
    answer.insert(answer.end(), proof.begin(), proof.end());
    return answer;
}

Bytes DesfireCard::SelectApplication(const Bytes& frame) {
    authenticatedKey = -1;
    if (frame.size() != 4) return Answer(kLengthError);
    // An unknown id therefore leaves the card level selected, not the application chosen before. A
    // frame of the wrong length ends the authentication but keeps the selection.
    selected = -1;
    if (frame[1] == 0 && frame[2] == 0 && frame[3] == 0) return Answer(kOk);
    for (size_t i = 0; i < applications.size(); ++i) {
        const Application& a = applications[i];
        if (std::equal(a.aid, a.aid + 3, frame.begin() + 1)) {
            selected = static_cast<int>(i);
            return Answer(kOk);
        }
    }
    return Answer(kApplicationNotFound);
}

// The frame holds the command, a 3-byte id, the key settings and the number of keys. Id 00 00 00
// is refused because SelectApplication takes it for the card level, so such an application could
// never be selected.
Bytes DesfireCard::CreateApplication(const Bytes& frame) {
    if (frame.size() != 6) return Answer(kLengthError);
    if (selected >= 0) return Answer(kPermissionDenied);
    // Settings bit 0x04 opens creation to anyone; when it is clear, key 0 must have authenticated.
    if (!(piccSettings & 0x04) && authenticatedKey != 0) return Answer(kAuthenticationError);
    const uint8_t keyCount = frame[5];
    if (keyCount < 1 || keyCount > 14) return Answer(kParameterError);
    if (frame[1] == 0 && frame[2] == 0 && frame[3] == 0) return Answer(kParameterError);
    for (const Application& a : applications)
        if (std::equal(a.aid, a.aid + 3, frame.begin() + 1)) return Answer(kDuplicate);
    if (applications.size() >= kMaxApplications) return Answer(kCountError);
    Application a;
    std::copy(frame.begin() + 1, frame.begin() + 4, a.aid);
    a.settings = frame[4];
    a.keys.assign(keyCount, Key{});
    applications.push_back(a);
    return Answer(kOk);
}

Bytes DesfireCard::GetApplicationIds(const Bytes& frame) {
    if (frame.size() != 1) return Answer(kLengthError);
    if (selected >= 0) return Answer(kPermissionDenied);
    if (!(piccSettings & 0x02) && authenticatedKey != 0) return Answer(kAuthenticationError);
    moreIdsFrom = 0;
    return MoreApplicationIds();
}

// With 28 applications the first frame carries entries 0 to 18 with status 0xAF and leaves
// moreIdsFrom at 19; the second carries 19 to 27 with status 0x00 and puts it back to 0. Exactly
// 19 fit in one frame, which already ends with 0x00.
Bytes DesfireCard::MoreApplicationIds() {
    size_t from = moreIdsFrom;
    size_t to = std::min(applications.size(), from + kIdsPerFrame);
    Bytes answer{to < applications.size() ? kAdditionalFrame : kOk};
    for (size_t i = from; i < to; ++i)
        answer.insert(answer.end(), applications[i].aid, applications[i].aid + 3);
    moreIdsFrom = to < applications.size() ? to : 0;
    return answer;
}

Bytes DesfireCard::GetFileIds(const Bytes& frame) {
    if (frame.size() != 1) return Answer(kLengthError);
    if (selected < 0) return Answer(kPermissionDenied);
    if (!(Settings() & 0x02) && authenticatedKey != 0) return Answer(kAuthenticationError);
    Bytes answer{kOk};
    for (const auto& f : applications[static_cast<size_t>(selected)].files)
        answer.push_back(f.first);
    return answer;
}

// The frame holds the command, file number, communication mode, two bytes of rights and a 3-byte
// size. The mode is stored and shown by Dump, but ReadData and WriteData don't look at it.
Bytes DesfireCard::CreateDataFile(const Bytes& frame) {
    if (frame.size() != 8) return Answer(kLengthError);
    if (selected < 0) return Answer(kPermissionDenied);
    if (!(Settings() & 0x04) && authenticatedKey != 0) return Answer(kAuthenticationError);
    const uint8_t id = frame[1];
    const uint8_t comm = frame[2];
    const size_t size = Number3(frame, 5);
    if (id > 0x1F || (comm != 0 && comm != 1 && comm != 3) || size == 0)
        return Answer(kParameterError);
    auto& files = applications[static_cast<size_t>(selected)].files;
    if (files.count(id)) return Answer(kDuplicate);
    DataFile f;
    f.comm = comm;
    f.rights[0] = frame[3];
    f.rights[1] = frame[4];
    f.data.assign(size, 0);
    files[id] = f;
    return Answer(kOk);
}

Bytes DesfireCard::ChangeKey(const Bytes& frame) {
    if (frame.size() != 26) return Answer(kLengthError);
    if (authenticatedKey < 0) return Answer(kAuthenticationError);
    std::vector<Key>& keys = Keys();
    const int number = frame[1];
    if (number >= static_cast<int>(keys.size())) return Answer(kNoSuchKey);
    const uint8_t settings = Settings();
    bool allowed;
    // Key 0 can be changed only after authenticating with key 0 itself, and only while settings
    // bit 0x01 is set.
    if (number == 0 || selected < 0) {
        allowed = authenticatedKey == 0 && (settings & 0x01);
    } else {
        // The high four bits name who may change the other keys. Settings 0x2F ask for key 2, 0x0F
        // for key 0 and 0xEF for the very key being changed; 0xFF freezes them.
        const int access = settings >> 4;
        if (access == 0x0)
            allowed = authenticatedKey == 0;
        else if (access == 0xE)
            allowed = authenticatedKey == number;
        else if (access == 0xF)
            allowed = false;
        else
            allowed = authenticatedKey == access;
    }
    if (!allowed) return Answer(kPermissionDenied);

    Bytes plain = Recover(sessionKey, frame.data() + 2, 3);
    const bool sameKey = number == authenticatedKey;
    uint8_t newKey[16];
    const Key current = keys[static_cast<size_t>(number)];
    // A key other than the authenticated one arrives xored with its current value, whose 8 bytes
    // serve for both halves: received F0 over a current 5A gives AA.
    for (size_t i = 0; i < 16; ++i)
        newKey[i] = sameKey ? plain[i] : static_cast<uint8_t>(plain[i] ^ current[i % 8]);
    const auto crc = CrcA(newKey, sizeof newKey);
    bool crcOk = plain[16] == crc[0] && plain[17] == crc[1];
    if (!sameKey) crcOk = crcOk && plain[18] == crc[0] && plain[19] == crc[1];
    if (!crcOk) return Answer(kIntegrityError);
    // Single DES only: both halves of the key must agree.
    if (!std::equal(newKey, newKey + 8, newKey + 8)) return Answer(kParameterError);
    keys[static_cast<size_t>(number)] = Block(newKey);
    // This session was proved with the key just replaced, so it ends. Changing a different key
    // leaves it standing.
    if (sameKey) authenticatedKey = -1;
    return Answer(kOk);
}

// Rights bytes 30 12 read as 0x1230: key 1 may read, key 2 may write and key 3 may do both. The
// low four bits aren't used here. A value of 0xF matches no key number, so it grants nothing.
bool DesfireCard::Allowed(const DataFile& file, bool write) const {
    const unsigned rights = file.rights[0] | file.rights[1] << 8;
    const unsigned readKey = (rights >> 12) & 0xF;
    const unsigned writeKey = (rights >> 8) & 0xF;
    const unsigned readWriteKey = (rights >> 4) & 0xF;
    for (unsigned key : {write ? writeKey : readKey, readWriteKey}) {
        if (key == kFreeAccess) return true;
        if (authenticatedKey >= 0 && key == static_cast<unsigned>(authenticatedKey)) return true;
    }
    return false;
}

Bytes DesfireCard::WriteData(const Bytes& frame) {
    if (frame.size() < 8) return Answer(kLengthError);
    const size_t offset = Number3(frame, 2);
    const size_t length = Number3(frame, 5);
    if (length == 0 || frame.size() - 8 != length) return Answer(kLengthError);
    if (selected < 0) return Answer(kPermissionDenied);
    auto& files = applications[static_cast<size_t>(selected)].files;
    auto f = files.find(frame[1]);
    if (f == files.end()) return Answer(kFileNotFound);
    if (!Allowed(f->second, true)) return Answer(kPermissionDenied);
    // The whole range must fit before a byte is copied: 16 bytes at offset 20 of a 32-byte file
    // are refused, and the file stays as it was.
    if (offset + length > f->second.data.size()) return Answer(kBoundaryError);
    std::copy(frame.begin() + 8, frame.end(), f->second.data.begin() + static_cast<long>(offset));
    return Answer(kOk);
}

Bytes DesfireCard::ReadData(const Bytes& frame) {
    if (frame.size() != 8) return Answer(kLengthError);
    if (selected < 0) return Answer(kPermissionDenied);
    const auto& files = applications[static_cast<size_t>(selected)].files;
    auto f = files.find(frame[1]);
    if (f == files.end()) return Answer(kFileNotFound);
    if (!Allowed(f->second, false)) return Answer(kPermissionDenied);
    const size_t size = f->second.data.size();
    const size_t offset = Number3(frame, 2);
    size_t length = Number3(frame, 5);
    // Must come before the subtraction below, which would wrap around for an offset past the end.
    // An offset equal to the size passes, and with length 0 it reads nothing.
    if (offset > size) return Answer(kBoundaryError);
    if (length == 0) length = size - offset;  // to the end of the file
    if (offset + length > size) return Answer(kBoundaryError);
    Bytes answer{kOk};
    const auto begin = f->second.data.begin() + static_cast<long>(offset);
    answer.insert(answer.end(), begin, begin + static_cast<long>(length));
    return answer;
}

// Applications appear in order of creation and files in order of number, so dumps of an unchanged
// card are equal as text.
std::string DesfireCard::Dump() const {
    char settings[8];
    snprintf(settings, sizeof settings, "%02X", piccSettings);
    std::string out = "desfire " + Hex(uid.data(), uid.size()) +
                      " key=" + Hex(piccKeys[0].data(), 8) + " settings=" + settings;
    for (const Application& a : applications) {
        snprintf(settings, sizeof settings, "%02X", a.settings);
        out += "; app " + Hex(a.aid, 3) + " settings=" + settings +
               " keys=" + std::to_string(a.keys.size());
        for (size_t k = 0; k < a.keys.size(); ++k)
            out += " key" + std::to_string(k) + "=" + Hex(a.keys[k].data(), 8);
        for (const auto& entry : a.files) {
            const DataFile& f = entry.second;
            char comm[4];
            snprintf(comm, sizeof comm, "%02X", f.comm);
            out += "; file " + std::to_string(entry.first) + " comm=" + comm +
                   " rights=" + Hex(f.rights, 2) + " size=" + std::to_string(f.data.size()) +
                   " data=" + Hex(f.data.data(), f.data.size());
        }
    }
    return out;
}

}  // namespace masterrd_sim
