// The card layer's pieces on their own: CRC_A, the stand-in's DES, the chaining block, the
// key-change cryptograms, the status texts, the serial number, the right-aligned fields
// and the formatting stamp, the key settings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_fields.h"
#include "card_keys.h"
#include "crc_a.h"
#include "desfire.h"
#include "nettle_reference.h"
#include "standin.h"

using namespace tessera;

namespace tessera_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The bound i + 1 drops an odd last digit, so "012" gives the single byte 01.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The two CRC bytes come low byte first: "0000" gives A0 1E, which is the number 0x1EA0.
TEST(CrcA, KnownValues) {
    const struct {
        const char* data;
        const char* crc;
    } cases[] = {
        {"0000", "A01E"},
        {"1234", "26CF"},
        // The key-change CRC: over the key followed by itself, from 0x6363, low byte first.
        {"00112233445566770011223344556677", "386B"},
        {"A1B2C3D4E5F60718A1B2C3D4E5F60718", "907B"},
    };
    for (const auto& c : cases) {
        Bytes data = FromHex(c.data);
        uint8_t crc[2];
        ComputeCRC16A(data.data(), data.size(), crc);
        EXPECT_EQ(ToHex(crc, 2), c.crc) << c.data;
    }
}

// The stand-in library's DES exports, against published test vectors.
TEST(StandInDes, PublishedVectors) {
    StandIn lib;
    auto encipher = reinterpret_cast<DesCipherFunc>(lib.Symbol("des_encrypt"));
    auto decipher = reinterpret_cast<DesCipherFunc>(lib.Symbol("des_decrypt"));
    ASSERT_NE(encipher, nullptr);
    ASSERT_NE(decipher, nullptr);
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    };
    for (const auto& v : vectors) {
        Bytes key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        uint8_t out[8] = {};
        ASSERT_EQ(encipher(out, plain.data(), 8, key.data(), 8), 0);
        EXPECT_EQ(ToHex(out, 8), v.cipher);
        ASSERT_EQ(decipher(out, cipher.data(), 8, key.data(), 8), 0);
        EXPECT_EQ(ToHex(out, 8), v.plain);
    }
    // Two blocks are two independent blocks; anything but an 8-byte key or whole blocks is
    // refused.
    Bytes key = FromHex("0123456789ABCDEF");
    Bytes two = FromHex("4E6F7720697320744E6F772069732074");
    uint8_t out[16] = {};
    ASSERT_EQ(encipher(out, two.data(), 16, key.data(), 8), 0);
    // The same plain block twice gives the same cipher block twice, so the export does no
    // chaining; that is left to CipherBlock.
    EXPECT_EQ(ToHex(out, 16), "3FA40E8A984D48153FA40E8A984D4815");
    // The refusals in turn: 12 bytes is a block and a half, a 16-byte key is not single DES, and a
    // length of 0 holds no block.
    EXPECT_NE(encipher(out, two.data(), 12, key.data(), 8), 0);
    EXPECT_NE(encipher(out, two.data(), 8, key.data(), 16), 0);
    EXPECT_NE(encipher(out, two.data(), 0, key.data(), 8), 0);
}

// Gives NettleDecipher the signature of the library's des_decrypt entry, so that the card layer
// runs on an independent DES. It returns 1 for anything but one block, so CipherBlock passes here
// only if it hands over single blocks.
extern "C" int NettleDecipherEntry(unsigned char* out, unsigned char* in, long length,
                                   unsigned char* key, long keyLength) {
    if (length != 8 || keyLength != 8) return 1;
    NettleDecipher(key, in, out);
    return 0;
}

// Checks the chaining by computing the same blocks by hand with nettle. Only des_decrypt is
// supplied, so sending too has to work through deciphering. The caller keeps the 8-byte chain and
// passes it to each call in block order, since a block depends on the one before it.
TEST(CipherBlock, BothModesAgainstNettle) {
    MasterRDEntries entries;
    entries.des_decrypt = NettleDecipherEntry;
    DESFire card(entries);
    const Bytes key = FromHex("1F2E3D4C5B6A7988");
    const Bytes data = FromHex(
        "0011223344556677"
        "8899AABBCCDDEEFF"
        "0123456789ABCDEF");

    // Send mode: y_i = D(x_i XOR y_(i-1)), starting from a zero block.
    uint8_t chain[8] = {};
    uint8_t sent[24];
    for (int b = 0; b < 3; ++b)
        ASSERT_TRUE(card.CipherBlock(key.data(), sent, 8 * b, data.data(), 8 * b, chain, true));
    uint8_t expected[24], previous[8] = {};
    for (int b = 0; b < 3; ++b) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = data[8 * b + i] ^ previous[i];
        NettleDecipher(key.data(), x, expected + 8 * b);
        memcpy(previous, expected + 8 * b, 8);
    }
    EXPECT_EQ(ToHex(sent, 24), ToHex(expected, 24));
    EXPECT_EQ(ToHex(chain, 8), ToHex(expected + 16, 8));

    // Receive mode: y_i = D(x_i) XOR x_(i-1): deciphering what the card enciphered in CBC
    // gives the plain text back.
    uint8_t cbc[24];
    memset(previous, 0, sizeof previous);
    for (int b = 0; b < 3; ++b) {
        uint8_t x[8];
        for (int i = 0; i < 8; ++i) x[i] = data[8 * b + i] ^ previous[i];
        NettleEncipher(key.data(), x, cbc + 8 * b);
        memcpy(previous, cbc + 8 * b, 8);
    }
    // chain still holds the last block sent; left there, it would be XORed into the first received
    // block and spoil its plain text.
    memset(chain, 0, sizeof chain);
    uint8_t received[24];
    for (int b = 0; b < 3; ++b)
        ASSERT_TRUE(card.CipherBlock(key.data(), received, 8 * b, cbc, 8 * b, chain, false));
    EXPECT_EQ(ToHex(received, 24), ToHex(data.data(), 24));
    // Receiving leaves the last input block in chain, where sending leaves the last output block:
    // in both modes it is the cipher text that travels.
    EXPECT_EQ(ToHex(chain, 8), ToHex(cbc + 16, 8));

    // A library that fails deciphering fails the block.
    MasterRDEntries none;
    DESFire without(none);
    EXPECT_FALSE(without.CipherBlock(key.data(), sent, 0, data.data(), 0, chain, true));
}

// Both forms fill 24 bytes. The key twice and one CRC leave six zero bytes (8 + 8 + 2 + 6); a
// second CRC leaves four (8 + 8 + 2 + 2 + 4). The CRCs are those the CrcA test expects for the
// doubled keys.
TEST(ChangeKeyCryptogram, BothForms) {
    const Bytes key = FromHex("0011223344556677");
    uint8_t out[24];
    ChangeKeyCryptogram(key.data(), true, out);
    EXPECT_EQ(ToHex(out, 24),
              "0011223344556677"
              "0011223344556677"
              "386B"
              "000000000000");
    ChangeKeyCryptogram(key.data(), false, out);
    // XOR with the factory key (all zero) leaves the key; the CRC comes twice.
    EXPECT_EQ(ToHex(out, 24),
              "0011223344556677"
              "0011223344556677"
              "386B"
              "386B"
              "00000000");
    const Bytes other = FromHex("A1B2C3D4E5F60718");
    ChangeKeyCryptogram(other.data(), false, out);
    EXPECT_EQ(ToHex(out, 24),
              "A1B2C3D4E5F60718"
              "A1B2C3D4E5F60718"
              "907B"
              "907B"
              "00000000");
}

// The result means failure, and in this table only 0x00 gives false. Codes without a text of their
// own, such as 0x01, still count as failures.
TEST(StatusText, Table) {
    const struct {
        uint8_t status;
        const char* text;
    } table[] = {
        {0x00, "Operation OK"},          {0x1C, "Illegal command code error"},
        {0x1E, "CRC or MAC error"},      {0x40, "Invalid key number error"},
        {0x7E, "Length command error"},  {0x9D, "Permission denied error"},
        {0x9E, "Parameter error"},       {0xA0, "Application not found error"},
        {0xAE, "Authentication error"},  {0xAF, "Additional data frame error"},
        {0xBE, "Exceed limits error"},   {0xC1, "PICC error"},
        {0xCA, "Command aborted error"}, {0xCD, "PICC disabled error"},
        {0xCE, "Count error"},           {0xDE, "Duplicate ID error"},
        {0xEE, "Eeprom error"},          {0xF0, "File not found error"},
        {0xF1, "File integrity error"},  {0x01, "Unknown error"},
        {0x0C, "Unknown error"},         {0xFF, "Unknown error"},
    };
    for (const auto& row : table) {
        char text[64] = "untouched";
        bool failed = DESFire::StatusText(row.status, text);
        EXPECT_STREQ(text, row.text) << int(row.status);
        EXPECT_EQ(failed, row.status != 0x00) << int(row.status);
    }
}

// invert reverses the byte order in either notation: 04 A1 ... F6 becomes F6 ... A1 04, in decimal
// 69495546249912580. Seven bytes make a 56-bit number, so the decimal form needs a 64-bit type.
TEST(SerialNumber, Forms) {
    const uint8_t uid[7] = {0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    const struct {
        bool invert, hexadecimal;
        const char* number;
    } cases[] = {
        {false, true, "04A1B2C3D4E5F6"},
        {true, true, "F6E5D4C3B2A104"},
        {false, false, "1303689068602870"},
        {true, false, "69495546249912580"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatCardSN(uid, c.invert, c.hexadecimal), c.number)
            << c.invert << c.hexadecimal;
    const uint8_t zeros[7] = {};
    // Decimal drops leading zeros, so its length varies; hexadecimal keeps two digits per byte, 14
    // in all.
    EXPECT_EQ(formatCardSN(zeros, false, false), "0");
    EXPECT_EQ(formatCardSN(zeros, false, true), "00000000000000");

    // Cascade level 1 read as a little-endian number.
    const uint8_t level1[4] = {0x88, 0x04, 0xA1, 0xB2};
    // The bytes 88 04 A1 B2 are read as 0xB2A10488. 0x88 is the cascade tag that marks a longer
    // UID, so only three UID bytes are in the number.
    EXPECT_EQ(UidNumber(level1), "2996896904");
    const uint8_t mifare[4] = {0x1A, 0x2B, 0x3C, 0x4D};
    EXPECT_EQ(UidNumber(mifare), "1295788826");
    // The largest value shows that the number is unsigned: as a signed 32-bit value it would print
    // as -1.
    const uint8_t top[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(UidNumber(top), "4294967295");
}

// A field is 16 characters plus the terminator. Short values get '0' on the left; a value that is
// too long loses its end, so the 20 letters A to T keep A to P.
TEST(RightAlign, Padding) {
    const struct {
        const char* value;
        const char* field;
    } cases[] = {
        {"1234", "0000000000001234"},
        {"", "0000000000000000"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
        {"1234567890123456", "1234567890123456"},
        {"x", "000000000000000x"},
    };
    for (const auto& c : cases) {
        char field[17];
        // Filling with z makes a position that RightAlign leaves unwritten differ from the
        // expected text.
        memset(field, 'z', sizeof field);
        RightAlign(field, c.value);
        EXPECT_STREQ(field, c.field) << c.value;
    }
}

TEST(FormattingStamp, Chunks) {
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 8;
    when.tm_sec = 9;
    char date[17], time[17], counters[17];
    formatDateTime(when, date, time, counters);
    // Each chunk is 16 characters wide: the date has 10 and gets six zeros in front, the time has
    // 8 and gets eight. Month 2 appears as 03 because struct tm counts months from 0.
    EXPECT_STREQ(date, "0000002024-03-05");
    EXPECT_STREQ(time, "0000000007:08:09");
    EXPECT_STREQ(counters, "0000000100000361");
    when.tm_hour = 23;
    when.tm_min = 59;
    when.tm_sec = 58;
    formatDateTime(when, date, time, counters);
    EXPECT_STREQ(time, "0000000023:59:58");
}

TEST(CardKeys, HexSettings) {
    uint8_t key[8];
    EXPECT_TRUE(DecodeKey("0123456789abcdef", key));
    EXPECT_EQ(ToHex(key, 8), "0123456789ABCDEF");
    EXPECT_TRUE(DecodeKey("FEDCBA9876543210", key));
    EXPECT_EQ(ToHex(key, 8), "FEDCBA9876543210");
    // The list covers wrong lengths, a letter past F, and 16-character texts with a space, 0x or
    // sign that a parser like strtoull would accept.
    for (const char* bad : {"", "0123456789ABCDE", "0123456789ABCDEF0", "0123456789ABCDEG",
                            " 0123456789ABCDE", "0x23456789ABCDEF", "+123456789ABCDEF"}) {
        EXPECT_FALSE(DecodeKey(bad, key)) << bad;
        // A refused setting leaves zero bytes. The first bad value meets the key decoded just
        // before, so its check proves that old bytes are cleared; the later ones show that no
        // half-decoded digits remain.
        EXPECT_EQ(ToHex(key, 8), "0000000000000000") << bad;
    }
    EXPECT_FALSE(DecodeKey(nullptr, key));
}

}  // namespace
}  // namespace tessera_test
