/*
 * Answers APDUs as a card with two files, a certificate assembled from DER pieces and a padded
 * document number. Answer dispatches on the instruction byte: Select sets the place, the current
 * file and the waiting file control information, GetResponse drains what is waiting, and
 * ReadBinary reads the current file by offset. A file must therefore be selected before it is
 * read, while fetching the waiting bytes is optional. Both files are built once in the
 * constructor, and Restart drops only the selection state.
 */
#include "identity_card.h"

#include <initializer_list>

#include "atr_forms.h"

namespace pcsc_sim {
namespace {

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kPrintable = 0x13;
constexpr uint8_t kUtcTime = 0x17;
constexpr size_t kFciLength = 0x1C;
constexpr size_t kDocumentFileLength = 14;

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Tag, DER length (short form below 128 unless longForm), content.
Bytes Tlv(uint8_t tag, const Bytes& content, bool longForm = false) {
    Bytes out = {tag};
    size_t n = content.size();
    // Content of 5 bytes gets length 05, 200 gets 81 C8 and 270 gets 82 01 0E. With longForm, 5
    // becomes 81 05, which a reader assuming one length byte would misread. Two length bytes hold
    // at most 65535.
    if (n < 128 && !longForm) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n & 0xFF));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// One relative distinguished name: SET { SEQUENCE { type, value } }.
Bytes Name(const Bytes& type, uint8_t tag, const std::string& value, bool longForm = false) {
    // longForm reaches only the value's own length; the wrappers around it keep the usual form.
    return Tlv(kSet, Tlv(kSequence, Join({Tlv(kOid, type), Tlv(tag, Text(value), longForm)})));
}

Bytes MadeUpBytes(size_t n, uint8_t seed) {
    Bytes out(n);
    // The cast wraps modulo 256, and the same size and seed give the same bytes, so the
    // certificate is repeatable.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 37 + seed);
    return out;
}

const Bytes kCountry = {0x55, 0x04, 0x06};
const Bytes kOrganization = {0x55, 0x04, 0x0A};
const Bytes kUnit = {0x55, 0x04, 0x0B};
const Bytes kCommonName = {0x55, 0x04, 0x03};
const Bytes kSerialNumber = {0x55, 0x04, 0x05};
const Bytes kSha256Rsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
const Bytes kRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

uint16_t Sw(uint16_t high, size_t low) {
    return static_cast<uint16_t>(high | (low & 0xFF));
}

// File control information of a selected file, cut or padded to length bytes.
Bytes Fci(uint8_t fidHigh, uint8_t fidLow, size_t fileSize, size_t length) {
    Bytes fci = {0x6F,
                 static_cast<uint8_t>(kFciLength - 2),
                 0x83,
                 0x02,
                 fidHigh,
                 fidLow,
                 0x80,
                 0x02,
                 static_cast<uint8_t>(fileSize >> 8),
                 static_cast<uint8_t>(fileSize & 0xFF)};
    // For 28 bytes, 18 bytes of FF follow the ten above, matching the length byte of 26. A shorter
    // length changes only the size returned: the length byte still says 26.
    fci.resize(length, 0xFF);
    return fci;
}

}  // namespace

Bytes MadeUpCertificate(const std::string& number, const std::string& commonName,
                        uint8_t commonNameTag, bool longFormLength, bool shortIssuer) {
    Bytes algorithm = Tlv(kSequence, Join({Tlv(kOid, kSha256Rsa), Tlv(kNull, {})}));
    Bytes issuer =
        shortIssuer ? Tlv(kSequence, Name(kCountry, kPrintable, "ES"))
                    : Tlv(kSequence, Join({Name(kCountry, kPrintable, "ES"),
                                           Name(kOrganization, kPrintable, "VELT PRUEBAS"),
                                           Name(kUnit, kPrintable, "IDENTIDAD"),
                                           Name(kCommonName, kPrintable, "AC VELT PRUEBAS 001")}));
    Bytes validity =
        Tlv(kSequence,
            Join({Tlv(kUtcTime, Text("200101000000Z")), Tlv(kUtcTime, Text("300101000000Z"))}));
    Bytes subject = Tlv(
        kSequence, Join({Name(kCountry, kPrintable, "ES"), Name(kSerialNumber, kPrintable, number),
                         Name(kCommonName, commonNameTag, commonName, longFormLength)}));
    // 0xC5 has its top bit set, so the leading zero is needed to keep the DER integer positive.
    // The modulus itself is 256 bytes.
    Bytes modulus = Join({{0x00, 0xC5}, MadeUpBytes(255, 0x11)});
    Bytes rsaKey =
        Tlv(kSequence, Join({Tlv(kInteger, modulus), Tlv(kInteger, {0x01, 0x00, 0x01})}));
    // The content of a BIT STRING starts with the number of unused bits, here zero, ahead of the
    // nested key.
    Bytes publicKey = Tlv(kSequence, Join({Tlv(kSequence, Join({Tlv(kOid, kRsa), Tlv(kNull, {})})),
                                           Tlv(kBitString, Join({{0x00}, rsaKey}))}));
    Bytes version = Tlv(0xA0, Tlv(kInteger, {0x02}));
    Bytes serial = Tlv(kInteger, {0x3A, 0x91, 0x0C, 0x5E, 0x77, 0x20, 0x14, 0x08});
    // X.509 fixes this field order. The algorithm appears here and again beside the signature, and
    // the two have to agree.
    Bytes tbs =
        Tlv(kSequence, Join({version, serial, algorithm, issuer, validity, subject, publicKey}));
    // These bytes are a pattern and do not depend on tbs, so the names can change without any
    // signing step.
    Bytes signature = Tlv(kBitString, Join({{0x00}, MadeUpBytes(256, 0x5B)}));
    return Tlv(kSequence, Join({tbs, algorithm, signature}));
}

IdentityCard::IdentityCard(IdentityCardOptions cardOptions) : options(std::move(cardOptions)) {
    // Read from the member, since the parameter has already been moved from.
    atr = options.atr.empty() ? IdentityCardAtr() : options.atr;
    certificate = MadeUpCertificate(options.number, options.commonName, options.commonNameTag,
                                    options.longFormLength, options.shortIssuer);
    documentFile = Text(options.documentNumber);
    // A nine-character number gets five zero bytes; a longer one than 14 is kept whole.
    if (documentFile.size() < kDocumentFileLength) documentFile.resize(kDocumentFileLength, 0);
}

void IdentityCard::Restart() {
    place = Place::Master;
    currentFile = nullptr;
    waiting.clear();
}

Bytes IdentityCard::Answer(const Bytes& command) {
    // Keys must be upper-case hex without separators, as ToHex writes them. A replaced answer
    // skips the handlers, so a replaced SELECT leaves the selection and the waiting bytes as they
    // were.
    auto replaced = options.statusWords.find(ToHex(command));
    if (replaced != options.statusWords.end()) return WithStatus({}, replaced->second);
    // The handlers index the four header bytes without checking, so shorter commands have to stop
    // here.
    if (command.size() < 4) return WithStatus({}, kSwWrongLength);
    if (command[0] != 0x00) return WithStatus({}, kSwClaNotSupported);
    switch (command[1]) {
        case 0xA4:
            return Select(command);
        case 0xC0:
            return GetResponse(command);
        case 0xB0:
            return ReadBinary(command);
        default:
            return WithStatus({}, kSwInsNotSupported);
    }
}

Bytes IdentityCard::Select(const Bytes& command) {
    if (command.size() < 7 || command[4] != 2) return WithStatus({}, kSwWrongLength);
    if (command[2] != 0x00 || command[3] != 0x00) return WithStatus({}, kSwWrongParameters);
    uint16_t fid = static_cast<uint16_t>(command[5] << 8 | command[6]);
    // Cleared before the identifier is tested: a SELECT that finds nothing loses the waiting bytes
    // but keeps the place and the current file.
    waiting.clear();
    if (fid == 0x5015) {
        place = Place::Dedicated;
        currentFile = nullptr;
        waiting = Fci(0x50, 0x15, 0, kFciLength);
    } else if (fid == 0x6004 && place == Place::Dedicated) {
        currentFile = &certificate;
        waiting = Fci(0x60, 0x04, certificate.size(), kFciLength);
    } else if (fid == 0x0006 && place == Place::Master) {
        currentFile = &documentFile;
        // Changes only how much file control information waits, not the file: with a negative
        // option, a nine-character number answers 61 09 while the file still has 14 bytes.
        size_t announced = options.documentSelectLength < 0
                               ? options.documentNumber.size()
                               : static_cast<size_t>(options.documentSelectLength);
        waiting = Fci(0x00, 0x06, documentFile.size(), announced);
    } else {
        return WithStatus({}, kSwNotFound);
    }
    return WithStatus({}, Sw(0x6100, waiting.size()));
}

Bytes IdentityCard::GetResponse(const Bytes& command) {
    if (waiting.empty()) return WithStatus({}, kSwNotAllowed);
    // A missing or zero length byte asks for 256.
    size_t wanted = command.size() > 4 && command[4] != 0 ? command[4] : 256;
    // Asking for too much consumes nothing and names the exact count, so the reader can repeat:
    // with 28 bytes waiting, a request for 256 gets 6C 1C.
    if (wanted > waiting.size()) return WithStatus({}, Sw(0x6C00, waiting.size()));
    Bytes data(waiting.begin(), waiting.begin() + static_cast<long>(wanted));
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(wanted));
    // Taking 16 of 28 bytes answers 61 0C, and taking the other 12 then answers 90 00.
    return WithStatus(data, waiting.empty() ? kSwOk : Sw(0x6100, waiting.size()));
}

Bytes IdentityCard::ReadBinary(const Bytes& command) {
    if (currentFile == nullptr) return WithStatus({}, kSwNoCurrentFile);
    // With the top bit refused, the two bytes form an offset from 0 to 32767.
    if (command[2] & 0x80) return WithStatus({}, kSwWrongParameters);
    size_t offset = static_cast<size_t>(command[2] << 8 | command[3]);
    // An offset equal to the size passes and yields no data with 62 82.
    if (offset > currentFile->size()) return WithStatus({}, kSwWrongParameters);
    size_t wanted = command.size() > 4 && command[4] != 0 ? command[4] : 256;
    size_t available = currentFile->size() - offset;
    size_t n = wanted < available ? wanted : available;
    Bytes data(currentFile->begin() + static_cast<long>(offset),
               currentFile->begin() + static_cast<long>(offset + n));
    // Reading 8 bytes at offset 10 of a 14-byte file returns 4 bytes and 62 82, which tells the
    // reader that the end was reached.
    return WithStatus(data, n < wanted ? 0x6282 : kSwOk);
}

}  // namespace pcsc_sim
