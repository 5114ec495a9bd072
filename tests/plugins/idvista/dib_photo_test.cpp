// Where a bitmap's pixels lie, for every header form, and the headers refused.
#include "dib_photo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace idvista;

namespace {

// Stores v low byte first: 0x0102 becomes 02 01. The caller must leave room for both bytes.
void Put16(std::vector<unsigned char>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}

void Put32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

// An information-style header of `size` bytes (room for any colour table after it).
std::vector<unsigned char> Header(uint32_t size, int32_t width, int32_t height, uint16_t bits,
                                  uint32_t compression, uint32_t image, uint32_t used) {
    // The buffer stays 4096 bytes whatever size claims. That holds the largest valid case, 124 +
    // 1024 bytes, while a claim of 4000000 has to be refused from the field alone.
    std::vector<unsigned char> b(4096, 0);
    Put32(b, 0, size);
    Put32(b, 4, static_cast<uint32_t>(width));
    // The cast keeps the two's complement bits, so a height of -5 is stored as FB FF FF FF.
    Put32(b, 8, static_cast<uint32_t>(height));
    Put16(b, 12, 1);
    Put16(b, 14, bits);
    Put32(b, 16, compression);
    Put32(b, 20, image);
    Put32(b, 32, used);
    return b;
}

// The expected offset is header plus masks plus colour table, at 4 bytes a colour. Up to 8 bits, a
// used count of 0 means the full table: 16 colours at 4 bits make 64 bytes. Compression 3 puts
// three 4-byte masks after a 40-byte header, while the 52 and 56 forms already contain them.
TEST(DibPhoto, PixelOffsetOfEachHeaderForm) {
    struct Case {
        const char* what;
        uint32_t size;
        uint16_t bits;
        uint32_t compression, used;
        size_t offset;
    } cases[] = {
        {"40, 8 bits, full table", 40, 8, 0, 0, 40 + 1024},
        {"40, 8 bits, 100 colours", 40, 8, 0, 100, 40 + 400},
        {"40, 4 bits", 40, 4, 0, 0, 40 + 64},
        {"40, 1 bit", 40, 1, 0, 0, 40 + 8},
        {"40, 24 bits", 40, 24, 0, 0, 40},
        {"40, 16 bits with masks after the header", 40, 16, 3, 0, 40 + 12},
        {"40, 32 bits with masks and a colour table", 40, 32, 3, 2, 40 + 12 + 8},
        {"52, masks inside", 52, 16, 3, 0, 52},
        {"56, masks inside", 56, 32, 3, 0, 56},
        {"108", 108, 8, 0, 0, 108 + 1024},
        {"124", 124, 24, 0, 0, 124},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = Header(c.size, 7, -5, c.bits, c.compression, 100, c.used);
        DibPhoto p;
        std::string why;
        ASSERT_TRUE(ReadDibHeader(b.data(), p, why)) << why;
        EXPECT_EQ(p.pixelOffset, c.offset);
        EXPECT_EQ(p.width, 7);
        EXPECT_EQ(p.height, -5);
        // The size is the header's own field, not computed: 7 by 5 pixels of 24 bits would take 5
        // rows of 24 bytes, 120 in all.
        EXPECT_EQ(p.size, 100);
    }
}

TEST(DibPhoto, CoreHeader) {
    std::vector<unsigned char> b(64, 0);
    Put32(b, 0, 12);
    Put16(b, 4, 13);  // width
    Put16(b, 6, 5);   // height
    Put16(b, 8, 1);
    Put16(b, 10, 4);  // bits
    DibPhoto p;
    std::string why;
    ASSERT_TRUE(ReadDibHeader(b.data(), p, why)) << why;
    // A core header has no colour count, so 4 bits mean a full table of 16 entries, 3 bytes each.
    EXPECT_EQ(p.pixelOffset, 12u + 48u);
    EXPECT_EQ(p.width, 13);
    EXPECT_EQ(p.height, 5);
    EXPECT_EQ(p.size, 8 * 5);  // 13 pixels of 4 bits: 7 bytes, padded to 8
}

TEST(DibPhoto, UntrustworthyHeadersAreRefused) {
    struct Case {
        const char* what;
        std::vector<unsigned char> header;
    } cases[] = {
        {"header size 0", Header(0, 1, 1, 24, 0, 4, 0)},
        {"header size 64", Header(64, 1, 1, 24, 0, 4, 0)},
        {"header size in the millions", Header(4000000, 1, 1, 24, 0, 4, 0)},
        {"image size 2^31", Header(40, 1, 1, 24, 0, 0x80000000u, 0)},
        {"image size 2^32 - 1", Header(40, 1, 1, 24, 0, 0xFFFFFFFFu, 0)},
        {"image size just over 4 MiB", Header(40, 1, 1, 24, 0, 4 * 1024 * 1024 + 1, 0)},
        {"257 colours", Header(40, 1, 1, 8, 0, 4, 257)},
        {"a colour count in the billions", Header(124, 1, 1, 8, 0, 4, 0x40000000u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DibPhoto p;
        // Declared anew for each case, so that a text left by an earlier refusal cannot satisfy
        // the check below.
        std::string why;
        EXPECT_FALSE(ReadDibHeader(c.header.data(), p, why));
        EXPECT_FALSE(why.empty());
    }
    // The largest accepted: exactly 4 MiB and 256 colours.
    auto b = Header(40, 1, 1, 8, 0, 4 * 1024 * 1024, 256);
    DibPhoto p;
    std::string why;
    EXPECT_TRUE(ReadDibHeader(b.data(), p, why)) << why;
    std::vector<unsigned char> core(64, 0);
    Put32(core, 0, 12);
    // Rows of 65535 * 3 bytes are padded to 196608, and 65535 of them make 12884705280 bytes. In
    // 32 signed bits that would wrap to -196608 and slip under the limit, so this case catches a
    // product computed too narrowly.
    Put16(core, 4, 65535);
    Put16(core, 6, 65535);
    Put16(core, 10, 24);
    EXPECT_FALSE(ReadDibHeader(core.data(), p, why)) << "a core header over 4 MiB";
}

}  // namespace
