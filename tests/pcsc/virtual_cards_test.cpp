// The virtual cards, and their slot speaking vpcd's protocol to a reader side played here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "atr_forms.h"
#include "card_slot.h"
#include "identity_card.h"
#include "uid_card.h"
#include "wiegand_card.h"

namespace {

using namespace pcsc_sim;
using namespace std::chrono_literals;

// Goes straight to the card object with no slot or socket between; the answer's hex ends with the
// two status bytes, so a bare "6D00" means no data came back.
std::string Send(Card& card, const std::string& apdu) {
    return ToHex(card.Answer(FromHex(apdu)));
}

// The value of n bits of bytes from bit position start (0 = top bit of the first byte).
uint64_t Bits(const Bytes& bytes, int start, int n) {
    uint64_t v = 0;
    // Bit i sits in byte i / 8, shifted down by 7 - i % 8: bit 9 is in byte 1, shift 6. Nothing
    // checks the range, so start + n must stay within the bytes.
    for (int i = start; i < start + n; ++i) v = v << 1 | ((bytes[i / 8] >> (7 - i % 8)) & 1);
    return v;
}

// The value of a DER attribute found the way the identity read finds it: the first
// occurrence of marker in the hex text, then a short-form length.
std::string FindField(const std::string& hex, const std::string& marker) {
    size_t at = hex.find(marker);
    if (at == std::string::npos) return "(none)";
    // The marker ends with the string's tag, so the next two hex digits are the length. It is
    // taken as a plain count, which holds only below 0x80; a long form would be misread.
    Bytes length = FromHex(hex.substr(at + marker.size(), 2));
    Bytes value = FromHex(hex.substr(at + marker.size() + 2, 2 * length[0]));
    return std::string(value.begin(), value.end());
}

TEST(UidCard, AnswersGetData) {
    UidCard card(ShortFormAtr(0x11), FromHex("04A23B1C"));
    EXPECT_EQ("04A23B1C9000", Send(card, "FFCA000000"));
    EXPECT_EQ("04A23B1C9000", Send(card, "FFCA000004"));
    // Asking for 2 bytes of a 4-byte UID gives no data, only 6C with the length to ask for, 04.
    EXPECT_EQ("6C04", Send(card, "FFCA000002"));
    EXPECT_EQ("6B00", Send(card, "FFCA010000"));
    EXPECT_EQ("6E00", Send(card, "00CA000000"));
    EXPECT_EQ("6D00", Send(card, "FFB0000010"));

    UidCard refusing(ShortFormAtr(0x11), FromHex("04A23B1C"), 0x6A81);
    EXPECT_EQ("6A81", Send(refusing, "FFCA000000"));
    // An empty UID is still a success: the answer is the status word alone.
    UidCard without(ShortFormAtr(0x11), {});
    EXPECT_EQ("9000", Send(without, "FFCA000000"));
}

TEST(AtrForms, Shapes) {
    EXPECT_EQ("3B0A00112233445566778899", ToHex(HistoricalAtr(FromHex("00112233445566778899"))));
    Bytes storage = StorageCardAtr(0x03, 0x0001);
    ASSERT_EQ(20u, storage.size());
    uint8_t check = 0;
    // Starts at 1 because the first byte, TS, is not covered by the check byte.
    for (size_t i = 1; i < storage.size(); ++i) check ^= storage[i];
    EXPECT_EQ(0, check) << "the check byte makes the XOR from T0 on zero";
    EXPECT_EQ(17u, ShortFormAtr(0x93).size());
    Bytes identity = IdentityCardAtr();
    ASSERT_EQ(20u, identity.size());
    EXPECT_EQ("6A444E4965", ToHex(Bytes(identity.begin() + 6, identity.begin() + 11)));
    EXPECT_EQ("9000", ToHex(Bytes(identity.begin() + 18, identity.end())));
}

TEST(WiegandCard, FrameHoldsFacilityCardAndParities) {
    // Facility 1000 1001 (137) and card 0000 0001 0010 0011 (291).
    WiegandCard card(137, 291, 5);
    Bytes atr = card.Atr();
    ASSERT_EQ(7u, atr.size());
    EXPECT_EQ(0x3B, atr[0]);
    EXPECT_EQ(0x05, atr[1]);
    Bytes data(atr.begin() + 3, atr.end());  // the historical bytes after the first
    // Five historical bytes less the first leave 32 bits, so the 26-bit frame starts at bit 6:
    // parity at 6, facility at 7 to 14, card at 15 to 30, parity at 31.
    int start = 8 * static_cast<int>(data.size()) - 26;
    EXPECT_EQ(137u, Bits(data, start + 1, 8));
    EXPECT_EQ(291u, Bits(data, start + 9, 16));
    EXPECT_EQ(0u, Bits(data, 0, start)) << "zeros in front of the frame";
    // Each parity bit covers its own 13 bits, the first half even and the second odd. Facility 137
    // has three ones and the card's top four bits none, so the leading parity bit is 1; the card's
    // low twelve bits hold four ones, so the trailing one is 1 too.
    int firstHalf = 0, secondHalf = 0;
    for (int i = 0; i < 13; ++i) firstHalf += static_cast<int>(Bits(data, start + i, 1));
    for (int i = 13; i < 26; ++i) secondHalf += static_cast<int>(Bits(data, start + i, 1));
    EXPECT_EQ(0, firstHalf % 2);
    EXPECT_EQ(1, secondHalf % 2);
    EXPECT_EQ("6D00", Send(card, "FFCA000000"));

    // A longer ATR puts the frame at the end of more data bits.
    Bytes longer = WiegandCard(137, 291, 10).Atr();
    Bytes moreData(longer.begin() + 3, longer.end());
    // Ten historical bytes less the first are 72 bits; the frame starts at bit 46 and the card
    // number at 55.
    EXPECT_EQ(291u, Bits(moreData, 72 - 26 + 9, 16));
}

TEST(IdentityCard, AnswersTheReadSequence) {
    IdentityCard card;
    // 61 1C says that 28 bytes wait to be fetched, which is why the 00C0 command below asks for
    // 1C.
    EXPECT_EQ("611C", Send(card, "00A40000025015"));
    EXPECT_EQ("611C", Send(card, "00A40000026004"));
    std::string fci = Send(card, "00C000001C");
    // Sizes are in hex digits: two for each of the 28 bytes and four for the status word.
    EXPECT_EQ(2u * 28 + 4, fci.size());
    EXPECT_EQ("9000", fci.substr(fci.size() - 4));
    std::string certificate = Send(card, "00B00000FF");
    ASSERT_EQ(2u * 255 + 4, certificate.size());
    EXPECT_EQ("9000", certificate.substr(2 * 255));
    EXPECT_GT(certificate.find("55040513"), 100u) << "the values lie inside the file";
    EXPECT_EQ("99999999R", FindField(certificate, "55040513"));
    EXPECT_EQ("ESPANOLA ESPANOLA, CARMEN (AUTENTICACION)", FindField(certificate, "5504030C"));

    // Brings the card back to its master file. Without it 00 06 would not be found, since 50 15 is
    // still the current directory.
    card.Restart();
    EXPECT_EQ("6109", Send(card, "00A40000020006"));
    // Only 9 bytes wait, so asking for 28 is answered with the right length and no data.
    EXPECT_EQ("6C09", Send(card, "00C000001C"));
    // Reads 14 bytes: the nine characters of the number, then five zeros.
    std::string document = Send(card, "00B000000E");
    EXPECT_EQ(ToHex(Bytes{'X', 'Y', 'Z', '1', '2', '3', '4', '5', '6', 0, 0, 0, 0, 0}) + "9000",
              document);
}

TEST(IdentityCard, RefusesOutOfOrderCommands) {
    IdentityCard card;
    EXPECT_EQ("6986", Send(card, "00B00000FF")) << "no file selected";
    EXPECT_EQ("6985", Send(card, "00C000001C")) << "no response waiting";
    EXPECT_EQ("6A82", Send(card, "00A40000026004")) << "60 04 lies in 50 15";
    // This select has to succeed for the next check, which needs 50 15 as the current directory.
    EXPECT_EQ("611C", Send(card, "00A40000025015"));
    EXPECT_EQ("6A82", Send(card, "00A40000020006")) << "00 06 lies in the master file";
    // The length byte announces one data byte, but the command ends there.
    EXPECT_EQ("6700", Send(card, "00A4000001"));
    EXPECT_EQ("6E00", Send(card, "80A40000025015"));
    EXPECT_EQ("6D00", Send(card, "0084000008"));
}

TEST(IdentityCard, Switches) {
    IdentityCardOptions options;
    // Keyed by the whole command in hex; the given word replaces the usual 611C.
    options.statusWords = {{"00A40000025015", 0x9000}};
    options.documentSelectLength = 0x21;
    options.commonNameTag = 0x13;
    IdentityCard card(options);
    EXPECT_EQ("9000", Send(card, "00A40000025015"));
    // 00 06 is still found, so the select with the replaced answer did not move the card into 50
    // 15. The 21 comes from documentSelectLength.
    EXPECT_EQ("6121", Send(card, "00A40000020006"));
    std::string certificate = ToHex(card.Certificate());
    EXPECT_EQ(std::string::npos, certificate.find("5504030C"));
    // The default name has 41 characters, so the length byte after the changed tag is 29.
    EXPECT_NE(std::string::npos, certificate.find("55040313" + ToHex({41})));

    IdentityCardOptions marked;
    marked.commonName = "O'NEIL & <SMITH>, ANA";
    marked.longFormLength = true;
    marked.number = std::string(30, '7');
    IdentityCard other(marked);
    std::string hex = ToHex(other.Certificate());
    // The name's 21 characters would fit the short form; longFormLength writes them as 81 15
    // instead.
    EXPECT_NE(std::string::npos, hex.find("5504030C8115" + ToHex(Bytes{'O', '\''})));
    // The number keeps its short length even with longFormLength set, or FindField could not read
    // it.
    EXPECT_EQ(std::string(30, '7'), FindField(hex, "55040513"));
}

TEST(IdentityCard, CertificateIsWellFormedDer) {
    Bytes der = IdentityCard().Certificate();
    ASSERT_GT(der.size(), 300u);
    ASSERT_EQ(0x30, der[0]);
    ASSERT_EQ(0x82, der[1]);
    // 30 82 is a sequence whose length takes two bytes, so the file is that length plus the four
    // header bytes.
    EXPECT_EQ(der.size(), static_cast<size_t>(der[2] << 8 | der[3]) + 4);
}

// --- the slot, with the reader side played by the test ---

class ReaderSide {
  public:
    // Binds to port 0 so that the system picks a free port, then reads the number back. Listening
    // starts here, so a slot's connection can complete in the backlog before Accept is called; the
    // tests insert first and accept afterwards on the same thread.
    ReaderSide() {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listener, 1);
    }
    ~ReaderSide() {
        if (peer >= 0) close(peer);
        close(listener);
    }
    bool Accept() {
        pollfd p = {listener, POLLIN, 0};
        // The limit makes a test fail instead of hanging when no card connects.
        if (poll(&p, 1, 5000) != 1) return false;
        peer = accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    void SendFrame(const Bytes& payload) {
        // Frames start with their length, high byte first: the five bytes FFCA000000 go out as
        // 0005FFCA000000.
        Bytes frame = {static_cast<uint8_t>(payload.size() >> 8),
                       static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        // ASSERT_EQ needs a void function and returns only from this one; the calling test goes
        // on.
        ASSERT_EQ(static_cast<ssize_t>(frame.size()), send(peer, frame.data(), frame.size(), 0));
    }
    // Reads one frame; "closed" when the card side closed, "silent" after the timeout.
    std::string Receive(int timeoutMs = 5000) {
        Bytes header(2);
        if (!ReadExactly(header.data(), 2, timeoutMs)) return closed ? "closed" : "silent";
        Bytes payload(static_cast<size_t>(header[0] << 8 | header[1]));
        // A frame that stops after its header gives "cut", whether by close or timeout. An empty
        // payload reads nothing and gives an empty string.
        if (!ReadExactly(payload.data(), payload.size(), timeoutMs)) return "cut";
        return ToHex(payload);
    }
    int Port() const { return port; }

  private:
    bool ReadExactly(uint8_t* out, size_t n, int timeoutMs) {
        size_t got = 0;
        while (got < n) {
            pollfd p = {peer, POLLIN, 0};
            // The timeout runs anew for each piece, so a frame that trickles in may take longer in
            // total.
            if (poll(&p, 1, timeoutMs) != 1) return false;
            ssize_t r = recv(peer, out + got, n - got, 0);
            // Zero is an orderly close; an error such as a reset counts as closed too.
            if (r <= 0) {
                closed = true;
                return false;
            }
            got += static_cast<size_t>(r);
        }
        return true;
    }

    int listener = -1;
    int peer = -1;
    int port = 0;
    // Tells a close from a timeout after a failed read; once set it stays set.
    bool closed = false;
};

TEST(CardSlot, SpeaksTheReadersProtocol) {
    ReaderSide reader;
    CardSlot slot(reader.Port());
    ASSERT_TRUE(slot.Insert(std::make_shared<UidCard>(ShortFormAtr(0x11), FromHex("04A23B1C"))));
    ASSERT_TRUE(reader.Accept());
    EXPECT_TRUE(slot.Inserted());

    reader.SendFrame({0x04});
    EXPECT_EQ(ToHex(ShortFormAtr(0x11)), reader.Receive());
    reader.SendFrame({0x01});
    reader.SendFrame({0x02});
    reader.SendFrame({0x00});
    // Sent without reading in between: had one of the three orders been answered, that frame would
    // be received first, in place of the UID.
    reader.SendFrame(FromHex("FFCA000000"));
    EXPECT_EQ("04A23B1C9000", reader.Receive()) << "control orders are not answered";
    // Orders 01, 02 and 00 count as restarts, the ATR request 04 does not. The answer just
    // received shows that the slot has already handled them.
    EXPECT_EQ(3, slot.Restarts());
    EXPECT_EQ(std::vector<std::string>({"FFCA000000"}), slot.Commands());

    slot.Remove();
    EXPECT_FALSE(slot.Inserted());
    EXPECT_EQ("closed", reader.Receive());
}

TEST(CardSlot, Faults) {
    ReaderSide reader;
    CardSlot slot(reader.Port());
    ASSERT_TRUE(slot.Insert(std::make_shared<UidCard>(ShortFormAtr(0x11), FromHex("04A23B1C"))));
    ASSERT_TRUE(reader.Accept());

    slot.SetOneByteAnswers(true);
    reader.SendFrame(FromHex("FFCA000000"));
    // The frame itself is whole, with a length of one; only the answer in it is shortened.
    EXPECT_EQ("04", reader.Receive());
    slot.SetOneByteAnswers(false);

    slot.SetOneByteWrites(true);
    reader.SendFrame(FromHex("FFCA000000"));
    // Here the full answer arrives in pieces, which ReadExactly puts together.
    EXPECT_EQ("04A23B1C9000", reader.Receive());
    slot.SetOneByteWrites(false);

    slot.SetAnswerDelay(300ms);
    auto start = std::chrono::steady_clock::now();
    reader.SendFrame({0x04});
    EXPECT_EQ(ToHex(ShortFormAtr(0x11)), reader.Receive());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    slot.SetAnswerDelay(0ms);

    // Counts from this call, not from the insert: the next command is answered and the one after
    // it ends the connection.
    slot.RemoveAfterCommands(1);
    reader.SendFrame(FromHex("FFCA000000"));
    EXPECT_EQ("04A23B1C9000", reader.Receive());
    reader.SendFrame(FromHex("FFCA000000"));
    EXPECT_EQ("closed", reader.Receive());
    EXPECT_TRUE(slot.WaitRemoved(5s));
    // The two one-byte rounds and the two commands after RemoveAfterCommands, the unanswered one
    // included; the ATR request is not recorded.
    EXPECT_EQ(4u, slot.Commands().size());
}

TEST(CardSlot, RemoveEndsADelayedAnswer) {
    ReaderSide reader;
    CardSlot slot(reader.Port());
    ASSERT_TRUE(slot.Insert(std::make_shared<WiegandCard>(137, 291)));
    ASSERT_TRUE(reader.Accept());
    slot.SetAnswerDelay(std::chrono::minutes(1));
    reader.SendFrame({0x04});
    auto start = std::chrono::steady_clock::now();
    // Must cut the one-minute delay short; "closed" below also shows that no late ATR was sent
    // first.
    slot.Remove();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ("closed", reader.Receive());
}

TEST(CardSlot, InsertFailsWhenNoReaderListens) {
    int port;
    {
        ReaderSide gone;
        // The listener closes at the end of this block, which leaves a real port number that
        // nobody listens on.
        port = gone.Port();
    }
    CardSlot slot(port);
    EXPECT_FALSE(slot.Insert(std::make_shared<WiegandCard>(1, 2), 50ms));
    EXPECT_FALSE(slot.Inserted());
}

}  // namespace
