// The identity card's read sequence on a scripted smart-card service: which commands go
// out, what each answer does to the record and the error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card.h"
#include "dnie_read.h"
#include "fake_pcsc.h"
#include "identity_card.h"
#include "scard_mgr.h"

using namespace pcsc;

namespace {

using Bytes = std::vector<uint8_t>;
using pcsc_sim::WithStatus;

// The three SELECT commands are built alike: 00 A4 00 00, the length 02, and a file identifier of
// two bytes, here 5015.
const char kSelectFolder[] = "00A40000025015";
const char kSelectCertificate[] = "00A40000026004";
// The length is fixed at 0x1C (28) and does not follow the one the card announces: the same
// command goes out after 61 09.
const char kGetResponse[] = "00C000001C";
// Reads 0xFF (255) bytes from offset 0, so a field beyond them is out of reach.
const char kReadCertificate[] = "00B00000FF";
const char kSelectDocument[] = "00A40000020006";
// Asks for 0x0E (14) bytes, whatever length was announced for the file.
const char kReadDocument[] = "00B000000E";

std::string CheckText(const char* command, const char* want, const char* got,
                      const char* result = "00000000") {
    // The last part is the result of the transmit call in hex; its default of zero means that the
    // exchange worked and only the status word was wrong.
    return std::string("TransmitApduAndCheckResponse: Error checking response for command '") +
           command + "' : SW check value (" + want + ")  : SW real value (" + got + ") (Err: 0x" +
           result + ")";
}

// Copies by length and not up to a NUL, so zero bytes inside the text survive.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The first 255 bytes of a certificate of that holder.
Bytes CertificateStart(const std::string& number, const std::string& commonName,
                       uint8_t tag = 0x0C) {
    Bytes cert = pcsc_sim::MadeUpCertificate(number, commonName, tag, false);
    // This is the amount one READ BINARY of the certificate returns; a longer certificate is cut,
    // a shorter one filled with zeros.
    cert.resize(255);
    return cert;
}

// The certificate with the value tag after an attribute type changed.
Bytes Retagged(Bytes certificate, const Bytes& type, uint8_t tag) {
    // Only the first match is changed. The tag stands right behind the attribute type, so for 55
    // 04 05 it is the fourth byte. A type that is not found leaves the certificate as it was.
    auto at = std::search(certificate.begin(), certificate.end(), type.begin(), type.end());
    if (at != certificate.end()) at[static_cast<long>(type.size())] = tag;
    return certificate;
}

// Answers up to and with READ BINARY of the certificate.
std::deque<FakePcsc::Answer> CertificateAnswers(const Bytes& certificate) {
    // One answer for each of the first four commands, in the order they are sent. 61 1C announces
    // 28 bytes, which the third answer delivers as filler.
    return {{0, {0x61, 0x1C}},
            {0, {0x61, 0x1C}},
            {0, WithStatus(Bytes(28, 0x6F), 0x9000)},
            {0, WithStatus(certificate, 0x9000)}};
}

// The results are copied in here because the fake service and the manager end with RunRead.
struct Read {
    bool ok = false;
    DNIeData record;
    std::string error;
    std::vector<std::string> commands;
};

Read RunRead(std::deque<FakePcsc::Answer> answers, LONG connect = SCARD_S_SUCCESS) {
    FakePcsc pcsc;
    pcsc.answers = std::move(answers);
    pcsc.connectResult = connect;
    CSCardmgr mgr(pcsc);
    Read read;
    // Zeroed first, so that a field the read never fills compares as an empty text.
    memset(&read.record, 0, sizeof read.record);
    // Opening is expected to work even when the connect result is an error; that failure shows
    // only in ReadDNIe.
    EXPECT_TRUE(mgr.SCardOpen(""));
    read.ok = mgr.ReadDNIe("", &read.record);
    // The text is taken after the read even when it succeeded, since an optional step that failed
    // leaves its message there.
    read.error = mgr.ErrorText();
    read.commands = pcsc.commands;
    return read;
}

const std::vector<std::string> kCertificateCommands = {kSelectFolder, kSelectCertificate,
                                                       kGetResponse, kReadCertificate};

std::vector<std::string> AllCommands() {
    return {kSelectFolder,   kSelectCertificate, kGetResponse, kReadCertificate,
            kSelectDocument, kGetResponse,       kReadDocument};
}

TEST(IdentityRead, ReadsNumberNamesAndDocumentNumber) {
    auto answers = CertificateAnswers(CertificateStart("12345678Z", "PEREZ GIL, JUAN (FIRMA)"));
    answers.push_back({0, {0x61, 0x09}});
    answers.push_back({0, WithStatus(Bytes(9, 0x6F), 0x9000)});
    // The explicit length of 14 keeps the five NULs after the nine characters, giving as many
    // bytes as the command asks for.
    answers.push_back({0, WithStatus(Text(std::string("ABC123456\0\0\0\0\0", 14)), 0x9000)});
    Read read = RunRead(answers);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_STREQ("12345678Z", read.record.number);
    // The full name ends before " (FIRMA)". The comma then splits it: "PEREZ GIL" before it,
    // "JUAN" after it without the space.
    EXPECT_STREQ("PEREZ GIL, JUAN", read.record.fullName);
    EXPECT_STREQ("PEREZ GIL", read.record.surnames);
    EXPECT_STREQ("JUAN", read.record.firstName);
    EXPECT_STREQ("ABC123456", read.record.documentNumber);
    EXPECT_EQ("No error.", read.error);
    EXPECT_EQ(AllCommands(), read.commands);
}

TEST(IdentityRead, FailuresBeforeTheNamesFailTheRead) {
    const Bytes good = CertificateStart("12345678Z", "PEREZ GIL, JUAN (FIRMA)");
    // The number of commands shows where the sequence stopped: nothing is sent after the failing
    // one, and a certificate that cannot be parsed ends it at four. The field errors join the
    // attribute type and the wanted tag, so 55040513 is type 55 04 05 with tag 13, a
    // PrintableString, and 5504030C is type 55 04 03 with 0C, a UTF8String.
    struct Case {
        const char* name;
        std::deque<FakePcsc::Answer> answers;
        std::string error;
        size_t commands;
    } cases[] = {
        {"folder answers 90 00", {{0, {0x90, 0x00}}}, CheckText(kSelectFolder, "61FF", "9000"), 1},
        {"certificate not found",
         {{0, {0x61, 0x1C}}, {0, {0x6A, 0x82}}},
         CheckText(kSelectCertificate, "61FF", "6A82"),
         2},
        {"card gone at GET RESPONSE",
         {{0, {0x61, 0x1C}}, {0, {0x61, 0x1C}}, {SCARD_W_REMOVED_CARD, {}}},
         "SCardTransmit.Error(0x80100069): 00C000001C",
         3},
        {"certificate read refused",
         {{0, {0x61, 0x1C}}, {0, {0x61, 0x1C}}, {0, {0x90, 0x00}}, {0, {0x69, 0x82}}},
         CheckText(kReadCertificate, "9000", "6982"),
         4},
        {"serialNumber not a PrintableString",
         CertificateAnswers(Retagged(good, {0x55, 0x04, 0x05}, 0x0C)),
         "findCertField: 55040513 not read", 4},
        {"commonName not a UTF8String",
         CertificateAnswers(CertificateStart("12345678Z", "PEREZ GIL, JUAN (FIRMA)", 0x13)),
         "findCertField: 5504030C not read", 4},
        {"commonName beyond the bytes read",
         CertificateAnswers(CertificateStart("12345678Z", std::string(80, 'N') + ", ANA (X)")),
         "findCertField: 5504030C not read", 4},
        {"number too long for its field",
         CertificateAnswers(CertificateStart(std::string(20, '9'), "PEREZ GIL, JUAN (FIRMA)")),
         "findCertField: 55040513 not read", 4},
    };
    for (Case& c : cases) {
        Read read = RunRead(c.answers);
        EXPECT_FALSE(read.ok) << c.name;
        EXPECT_EQ(c.error, read.error) << c.name;
        EXPECT_EQ(c.commands, read.commands.size()) << c.name;
    }
}

TEST(IdentityRead, ConnectFailureSendsNothing) {
    // No answers are scripted because none may be needed: the connection fails before the first
    // command.
    Read read = RunRead({}, SCARD_E_NO_SMARTCARD);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ("Cannot connect to this reader(Err: 0x8010000c", read.error);
    EXPECT_TRUE(read.commands.empty());
}

TEST(IdentityRead, TheDocumentNumberIsOptionalAndBounded) {
    const Bytes certificate = CertificateStart("12345678Z", "PEREZ GIL, JUAN (FIRMA)");
    // Fourteen letters without a NUL, so only the announced length or the end of the answer can
    // limit the result.
    const Bytes file = Text("ABCDEFGHIJKLMN");
    // The number ends at the announced length, the end of the answer or a NUL, whichever comes
    // first: 9 of 14 gives 9 letters, 0x14 (20) with 14 answered gives 14. An announced 0x20 (32)
    // yields 31 letters, and 0x21 (33) stops the step without an error text after five commands.
    struct Case {
        const char* name;
        std::vector<FakePcsc::Answer> tail;
        const char* document;
        std::string error;
        size_t commands;
    } cases[] = {
        {"announced 9 of 14",
         {{0, {0x61, 0x09}}, {0, {0x90, 0x00}}, {0, WithStatus(file, 0x9000)}},
         "ABCDEFGHI",
         "No error.",
         7},
        {"announced 20, answered 14",
         {{0, {0x61, 0x14}}, {0, {0x90, 0x00}}, {0, WithStatus(file, 0x9000)}},
         "ABCDEFGHIJKLMN",
         "No error.",
         7},
        {"announced 32, answered 40",
         {{0, {0x61, 0x20}}, {0, {0x90, 0x00}}, {0, WithStatus(Bytes(40, 'D'), 0x9000)}},
         "DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD",
         "No error.",
         7},
        {"a NUL ends it",
         {{0, {0x61, 0x0E}},
          {0, {0x90, 0x00}},
          {0, WithStatus(Text(std::string("AB\0CD", 5)), 0x9000)}},
         "AB",
         "No error.",
         7},
        {"announced 33", {{0, {0x61, 0x21}}}, "", "No error.", 5},
        {"document file missing",
         {{0, {0x6A, 0x82}}},
         "",
         CheckText(kSelectDocument, "61FF", "6A82"),
         5},
        {"card gone at GET RESPONSE",
         {{0, {0x61, 0x09}}, {SCARD_W_REMOVED_CARD, {}}},
         "",
         "SCardTransmit.Error(0x80100069): 00C000001C",
         6},
        {"read refused",
         {{0, {0x61, 0x09}}, {0, {0x90, 0x00}}, {0, {0x69, 0x86}}},
         "",
         CheckText(kReadDocument, "9000", "6986"),
         7},
    };
    for (Case& c : cases) {
        // Built anew for each case, with the four certificate answers in front, so the expected
        // command count is four plus the length of the tail.
        auto answers = CertificateAnswers(certificate);
        for (auto& a : c.tail) answers.push_back(a);
        Read read = RunRead(answers);
        // The read succeeds in each case, even where an error text remains; a caller cannot take
        // that text as a sign of failure.
        EXPECT_TRUE(read.ok) << c.name;
        EXPECT_STREQ(c.document, read.record.documentNumber) << c.name;
        // The names were stored before the document number was tried, and must not be lost when
        // that step fails.
        EXPECT_STREQ("JUAN", read.record.firstName) << c.name;
        EXPECT_EQ(c.error, read.error) << c.name;
        EXPECT_EQ(c.commands, read.commands.size()) << c.name;
    }
}

}  // namespace
