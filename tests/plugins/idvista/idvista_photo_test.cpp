// The holder's photo: Foto holds the bitmap's pixel bytes as the file has them, from the
// file's own pixel offset; headers that cannot be trusted give a read without a photo.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "idvista_fixture.h"

namespace idvista_test {
namespace {

// Reads four bytes with the lowest first, whatever the machine's own order: 36 00 00 00 gives 54.
// The caller makes sure that at + 4 lies within the string.
uint32_t U32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

uint16_t U16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                                 static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST_F(IdvistaTest, PhotoFilesGiveTheirPixels) {
    const char* files[] = {
        "bits1.bmp",
        "bits1_nocount.bmp",
        "bits4.bmp",
        "bits4_nocount.bmp",
        "bits8.bmp",
        "bits8_nocount.bmp",
        "bits8_used100.bmp",
        "bits24.bmp",
        "bits24_topdown.bmp",
        "core8.bmp",
        "v5.bmp",
        "v5_bitfields.bmp",
        "info_bitfields.bmp",
    };
    // One device reads all the files in turn, so nothing of one photo may linger into the next.
    DLLDriver* d = ReadyDevice();
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = PhotoDir() + name;
        const std::string file = ReadFile(path);
        // The furthest field read below is the height in bytes 22 to 25.
        ASSERT_GT(file.size(), 26u);
        const uint32_t offset = U32(file, 10);
        // A header size of 12 marks the old core header, with 16-bit width and height at 18 and
        // 20. The other headers have 32-bit values at 18 and 22.
        const bool core = U32(file, 14) == 12;
        const std::string width = core ? std::to_string(U16(file, 18))
                                       : std::to_string(static_cast<int32_t>(U32(file, 18)));
        // Read as signed, because a bitmap stored from the top down has a negative height: FE FF
        // FF FF gives "-2", and the sign is expected in FotoHeight.
        const std::string height = core ? std::to_string(U16(file, 20))
                                        : std::to_string(static_cast<int32_t>(U32(file, 22)));
        QueueDocument("DOC_NUMBER:P", path);
        Response r = Call(d, "ReadDocument");
        ASSERT_EQ(r.code, 0);
        auto fields = r.ByName();
        EXPECT_EQ(fields["FotoWidth"], width);
        EXPECT_EQ(fields["FotoHeight"], height);
        ASSERT_NE(r.Find("Foto"), nullptr);
        EXPECT_EQ(r.Find("Foto")->type, 1);
        // Runs to the end of the file, so row padding counts as pixels. EXPECT_TRUE on the
        // comparison keeps gtest from printing both binary strings on a failure.
        EXPECT_TRUE(r.Find("Foto")->bytes == file.substr(offset)) << "pixels differ";
    }
}

// A bitmap file (file header, then the given bitmap) in the test's folder.
std::string WriteBitmap(const std::string& dir, const std::string& name, const std::string& dib) {
    // The file header is 14 bytes, "BM" and twelve zeros, so the pixel offset at byte 10 is 0 in
    // these files.
    std::string file = "BM" + std::string(12, '\0') + dib;
    const std::string path = dir + name;
    std::ofstream(path, std::ios::binary) << file;
    return path;
}

// A header for a picture of 2 by 2 with one plane; the fields not set stay zero. The size must be
// at least 36, as the last write ends at byte 35, which is why the "header size 0" case builds 40
// bytes and then overwrites the first four.
std::string InfoHeader(uint32_t size, uint16_t bits, uint32_t image, uint32_t used) {
    std::string h(size, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        // Lowest byte first, to match U32: 300 becomes 2C 01 00 00.
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<char>(v >> (8 * i));
    };
    put32(0, size);
    put32(4, 2);
    put32(8, 2);
    h[12] = 1;
    h[14] = static_cast<char>(bits);
    put32(20, image);
    put32(32, used);
    return h;
}

// Two pixels of 24 bits take 6 bytes, padded to 8 a row, so the picture is 16 bytes and the first
// two cases differ from a sound file only in the header size. 0x80000000 would be negative in a
// signed 32-bit number, and 5u << 20 is 5 MiB. The last case carries all 300 colours of 4 bytes,
// so it is the count, above the 256 that 8 bits can index, that must be refused, not a lack of
// data.
TEST_F(IdvistaTest, UntrustworthyPhotoHeadersGiveNoPhoto) {
    struct Case {
        const char* what;
        std::string dib;
    } cases[] = {
        {"header size 64", InfoHeader(64, 24, 16, 0) + std::string(16, 'p')},
        {"header size 0",
         InfoHeader(40, 24, 16, 0).replace(0, 4, std::string(4, '\0')) + std::string(16, 'p')},
        {"image size 2^31", InfoHeader(40, 24, 0x80000000u, 0) + std::string(16, 'p')},
        {"image size over 4 MiB", InfoHeader(40, 24, 5u << 20, 0) + std::string(16, 'p')},
        {"300 colours", InfoHeader(40, 8, 4, 300) + std::string(1200 + 4, 'p')},
    };
    DLLDriver* d = ReadyDevice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same file is written over for each case, which works because the read has answered
        // before the next round.
        QueueDocument("DOC_NUMBER:Q", WriteBitmap(scratch, "bad.bmp", c.dib));
        Response r = Call(d, "ReadDocument");
        // A refused photo must not cost the document: the read succeeds and its fields arrive,
        // with neither photo nor measures.
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.ByName()["DOC_NUMBER"], "Q");
        EXPECT_EQ(r.Find("Foto"), nullptr);
        EXPECT_EQ(r.Find("FotoWidth"), nullptr);
        EXPECT_EQ(r.Find("FotoHeight"), nullptr);
    }
    // One line is expected for each case, so the number below changes along with the table.
    auto debug = DebugTexts();
    EXPECT_EQ(std::count_if(debug.begin(), debug.end(),
                            [](const std::string& t) {
                                return t.rfind("Idvista: photo left out: ", 0) == 0;
                            }),
              5);
}

// An image size of 0 is not refused like the cases above: Foto is there with no bytes and the
// width is still given. The file ends right after its header.
TEST_F(IdvistaTest, ZeroImageSizeGivesAnEmptyPhoto) {
    DLLDriver* d = ReadyDevice();
    QueueDocument("DOC_NUMBER:Z", WriteBitmap(scratch, "zero.bmp", InfoHeader(40, 24, 0, 0)));
    Response r = Call(d, "ReadDocument");
    ASSERT_EQ(r.code, 0);
    ASSERT_NE(r.Find("Foto"), nullptr);
    EXPECT_EQ(r.Find("Foto")->bytes, "");
    EXPECT_EQ(r.ByName()["FotoWidth"], "2");
}

}  // namespace
}  // namespace idvista_test
