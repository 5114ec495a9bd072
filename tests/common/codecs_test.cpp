// Result texts and the hexadecimal and Base64 codecs of binary parameter values.
#include <gtest/gtest.h>

#include <string>

#include "velt/errcode.h"
#include "velt/memory.h"

namespace {

// Takes ints so that values above 0x7F fit in a braced list without a narrowing error, and appends
// one at a time so that 0x00 stays in the string instead of ending it.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Decodes and frees; nullopt-like marker "<none>" when the codec gave no buffer.
std::string Decode(int kind, const std::string& text, int* length) {
    // The buffer belongs to the caller and goes back through ServerFree. Decoded bytes may include
    // 0x00, so the copy relies on the reported length, not on a terminator; `length` must not be
    // null.
    char* out = DecodeBinary(kind, text.c_str(), length);
    if (!out) return "<none>";
    std::string s(out, *length);
    ServerFree(out);
    return s;
}

// Reads the result up to its NUL, which works because encoded text holds no zero bytes. There is
// no null check: even empty input must give a buffer, holding "".
std::string Encode(int kind, const std::string& bytes) {
    char* out = EncodeBinary(kind, bytes.data(), static_cast<int>(bytes.size()));
    std::string s(out);
    ServerFree(out);
    return s;
}

std::string Sample(size_t n) {
    std::string s;
    // 37 is odd, so the values run through all 256 bytes before repeating: 11, 48, 85 and so on,
    // with i = 7 wrapping from 270 to 14.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return s;
}

}  // namespace

TEST(ErrorTexts, KnownAndUnknownCodes) {
    EXPECT_STREQ("Operation failure. Reseting Device.", GetErrorText(1014));
    EXPECT_STREQ("OK", GetErrorText(0));
    EXPECT_STREQ("Cannot open FTP site.", GetErrorText(ERR_CANNOT_OPEN_FTP));
    for (int code : {999, 1017, -1}) EXPECT_STREQ("Unknown error", GetErrorText(code)) << code;
    EXPECT_STREQ("MIME", GetEncodingName(ENC_MIME));
    EXPECT_STREQ("No Encoding", GetEncodingName(6));
}

TEST(Codecs, EncodeTable) {
    struct Case {
        int kind;
        std::string bytes;
        const char* text;
    };
    // FB FF BF splits into the six-bit values 62, 63, 62, 63, so that row covers both
    // non-alphanumeric symbols, "+" and "/".
    const Case cases[] = {
        {ENC_HEXA, Bytes({0x00, 0xAB, 0xFF}), "00ABFF"},
        {ENC_UUENCODE, Bytes({0x12, 0x9c}), "129C"},  // kinds without a codec use hex
        {ENC_TEXT, Bytes({0x0f}), "0F"},
        {ENC_HEXA, "", ""},
        {ENC_MIME, "", ""},
        {ENC_MIME, "M", "TQ=="},
        {ENC_MIME, "Ma", "TWE="},
        {ENC_MIME, "Man", "TWFu"},
        {ENC_MIME, Bytes({0xFB, 0xFF, 0xBF}), "+/+/"},
        {ENC_MIME, "any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, Encode(c.kind, c.bytes)) << c.text;
}

TEST(Codecs, DecodeTable) {
    struct Case {
        int kind;
        std::string text;
        std::string bytes;  // "<none>" when no buffer comes back
        int length;
    };
    // In "TWFuT" the last T is 19, or 010011; two zero bits complete the byte 01001100, which is
    // 0x4C.
    const Case cases[] = {
        {ENC_HEXA, "00ABFF", Bytes({0x00, 0xAB, 0xFF}), 3},
        {ENC_HEXA, "00abff", Bytes({0x00, 0xAB, 0xFF}), 3},  // lower case is accepted
        {ENC_HEXA, "aBcD", Bytes({0xAB, 0xCD}), 2},
        {ENC_HEXA, "ABC", Bytes({0xAB}), 1},         // final unpaired character ignored
        {ENC_HEXA, "G1zz", Bytes({0x01, 0x00}), 2},  // other characters count as 0
        {ENC_XXENCODE, "7F", Bytes({0x7F}), 1},
        {ENC_HEXA, "A", "<none>", 0},
        {ENC_HEXA, "", "<none>", 0},
        {ENC_MIME, "", "<none>", 0},
        {ENC_MIME, "TQ==", "M", 1},
        {ENC_MIME, "TWE=", "Ma", 2},
        {ENC_MIME, "TWFu", "Man", 3},
        {ENC_MIME, "TWFu\r\n", "Man", 3},
        {ENC_MIME, "TW\r\nFu\nTQ==\n", "ManM", 4},
        {ENC_MIME, "TWFu TWE=", "ManMa", 5},
        {ENC_MIME, "TQ==TWFu", "M", 1},                        // the first "=" ends the text
        {ENC_MIME, "TWE", "Ma", 2},                            // missing padding
        {ENC_MIME, "TWFuT", Bytes({'M', 'a', 'n', 0x4C}), 4},  // lone value: its bits then 0
        {ENC_MIME, "==", "<none>", 0},
        {ENC_MIME, "*!", "<none>", 0},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects, so a decoder that returns no buffer must still write
        // 0 here.
        int length = -7;
        EXPECT_EQ(c.bytes, Decode(c.kind, c.text, &length)) << c.text;
        EXPECT_EQ(c.length, length) << c.text;
    }
}

TEST(Codecs, LengthBoundedDecodeStopsAtTheGivenLengthOrANul) {
    int length = -1;
    // The limit counts characters of text, not decoded bytes: 4 hex digits give 2 bytes, and FFEE
    // must not appear.
    char* out = DecodeBinary(ENC_HEXA, "0102FFEE", 4, &length);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(Bytes({0x01, 0x02}), std::string(out, length));
    ServerFree(out);
    out = DecodeBinary(ENC_MIME, "TQ==\0TWFu", 9, &length);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ("M", std::string(out, length));
    ServerFree(out);
    // The previous call left 1 in `length`, so the 0 checked next must have been written for the
    // null text.
    EXPECT_EQ(nullptr, DecodeBinary(ENC_HEXA, nullptr, &length));
    EXPECT_EQ(0, length);
}

TEST(Codecs, LongValuesRoundTripWhole) {
    // 3000 bytes give 4000 Base64 characters, well past 2048.
    for (size_t n : {0u, 1u, 2u, 3u, 1535u, 1536u, 1537u, 3000u}) {
        // 1536 bytes fill exactly 2048 Base64 characters; 1535 reach the same length with one "=",
        // and 1537 need 2052 with two.
        std::string bytes = Sample(n);
        for (int kind : {ENC_HEXA, ENC_MIME}) {
            std::string text = Encode(kind, bytes);
            int length = -1;
            std::string back = Decode(kind, text, &length);
            // Empty input encodes to "", which decodes to no buffer, so size 0 has no bytes to
            // compare.
            if (n == 0) {
                EXPECT_EQ("<none>", back);
                continue;
            }
            EXPECT_EQ(static_cast<int>(n), length) << n << " kind " << kind;
            EXPECT_EQ(bytes, back) << n << " kind " << kind;
        }
    }
}

TEST(Codecs, Base64BrokenIntoLinesDecodesLikeTheUnbrokenText) {
    std::string bytes = Sample(2500);
    std::string text = Encode(ENC_MIME, bytes);
    std::string lines;
    // The 3336 characters make 43 full lines and one of 68. As 76 is a multiple of 4, each break
    // falls between groups.
    for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
    int plain = 0, broken = 0;
    // Argument evaluation order is unspecified, so each call gets its own length variable.
    EXPECT_EQ(Decode(ENC_MIME, text, &plain), Decode(ENC_MIME, lines, &broken));
    EXPECT_EQ(plain, broken);
    EXPECT_EQ(2500, broken);
}

TEST(Codecs, DigitsAndValues) {
    const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(digits[i], HexDigit(i));
        EXPECT_EQ(i, HexValue(digits[i]));
    }
    for (char c : {'a', 'f'}) EXPECT_EQ(c - 'a' + 10, HexValue(c));
    // A non-digit gives the same 0 as '0', so callers cannot detect bad input from the result. '/'
    // sits just below '0', and 'G' and 'g' just above the last valid letters.
    for (char c : {'g', 'G', ' ', '\0', '/'}) EXPECT_EQ(0, HexValue(c)) << c;
}
