// A text to send that holds large values as their buffers: read out from any offset, in
// pieces of any size, it gives exactly the text written whole, each value in the bytes of the
// codec.
#include "protocol/out_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "velt/errcode.h"
#include "velt/memory.h"

namespace {

char* Buffer(const std::string& bytes) {
    char* b = static_cast<char*>(ServerAlloc(bytes.size()));
    memcpy(b, bytes.data(), bytes.size());
    return b;
}

std::string Codec(int encoding, const std::string& bytes) {
    char* text = EncodeBinary(encoding, bytes.data(), static_cast<int>(bytes.size()));
    std::string out(text);
    ServerFree(text);
    return out;
}

std::string Bytes(size_t n, unsigned seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + seed) ^ (i >> 7));
    return b;
}

TEST(OutText, APlainTextIsItsString) {
    OutText text("<A/>");
    text += "<B/>";
    EXPECT_TRUE(text.IsPlain());
    EXPECT_EQ(text.Plain(), "<A/><B/>");
    EXPECT_EQ(text.Size(), 8u);
    EXPECT_EQ(text.ToString(), "<A/><B/>");
    EXPECT_EQ(text.ToString(3), "<A/");
    char out[4];
    EXPECT_EQ(text.Read(6, out, sizeof out), 2u);
    EXPECT_EQ(std::string(out, 2), "/>");
    EXPECT_EQ(text.Read(8, out, sizeof out), 0u);
}

TEST(OutText, ReadFromAnyOffsetInAnyPieceGivesTheWholeText) {
    // Lengths that end hexadecimal and Base64 anywhere in a pair or a group, and cross the
    // encoder's steps of 3,072 bytes.
    for (size_t n : {1u, 2u, 3u, 4u, 3071u, 3072u, 3073u, 10000u}) {
        SCOPED_TRACE(std::to_string(n) + " bytes a value");
        std::string hexBytes = Bytes(n, 1), mimeBytes = Bytes(n + 1, 2), asIs = Bytes(n, 3);
        OutText text("<head>");
        text.AppendBuffer(Buffer(hexBytes), hexBytes.size(), ENC_HEXA);
        text += "<between/>";
        text.AppendBuffer(Buffer(mimeBytes), mimeBytes.size(), ENC_MIME);
        text.AppendBuffer(Buffer(asIs), asIs.size(), OutText::kAsIs);
        text.AppendBuffer(nullptr, 0, ENC_HEXA);  // nothing
        text += "</tail>";
        const std::string whole = "<head>" + Codec(ENC_HEXA, hexBytes) + "<between/>" +
                                  Codec(ENC_MIME, mimeBytes) + asIs + "</tail>";
        EXPECT_FALSE(text.IsPlain());
        ASSERT_EQ(text.Size(), whole.size());
        ASSERT_TRUE(text.ToString() == whole);

        std::mt19937 random(static_cast<unsigned>(n));
        std::string out(whole.size() + 8, '\0');
        for (int trial = 0; trial < 300; ++trial) {
            size_t offset = random() % (whole.size() + 2);
            size_t max = random() % 9000;
            size_t got = text.Read(offset, &out[0], max);
            size_t expected = offset >= whole.size() ? 0 : std::min(max, whole.size() - offset);
            ASSERT_EQ(got, expected) << "offset " << offset << ", at most " << max;
            ASSERT_TRUE(got == 0 || out.compare(0, got, whole, offset, got) == 0)
                << "offset " << offset << ", at most " << max;
        }
        // Read out one small piece after the other, as a slow socket takes it.
        std::string joined;
        char piece[7];
        for (size_t at = 0; at < whole.size();) {
            size_t got = text.Read(at, piece, sizeof piece);
            ASSERT_GT(got, 0u);
            joined.append(piece, got);
            at += got;
        }
        EXPECT_TRUE(joined == whole);
    }
}

}  // namespace
