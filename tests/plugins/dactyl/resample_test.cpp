// The image resampling: placement on the canvas, the scaled and mirrored intermediate, the
// texture centre and the window.
#include "resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace dactyl;

TEST(DactylResample, CaptureIsCentredOnAWhiteCanvas) {
    // The canvas is 352 by 544, and row and column are half the space left over, rounded down: for
    // 7 by 9, (544 - 9) / 2 = 267 and (352 - 7) / 2 = 172.
    struct Case {
        int width, height, row, column;
    } cases[] = {{320, 480, 32, 16}, {352, 544, 0, 0}, {7, 9, 267, 172}};
    for (const Case& c : cases) {
        std::vector<uint8_t> pixels(static_cast<size_t>(c.width) * c.height, 0);
        // The odd value in the last pixel shows a flipped or shifted copy. Neither 0 nor 9 is the
        // canvas white, so the count of dark pixels must equal the size of the capture.
        pixels.back() = 9;
        std::vector<uint8_t> canvas = PlaceOnCanvas(c.width, c.height, pixels.data());
        size_t dark = 0;
        for (uint8_t p : canvas) dark += p != 255;
        EXPECT_EQ(dark, pixels.size()) << c.width;
        EXPECT_EQ(canvas[static_cast<size_t>(c.row) * kCanvasWidth + c.column], 0) << c.width;
        EXPECT_EQ(canvas[static_cast<size_t>(c.row + c.height - 1) * kCanvasWidth + c.column +
                         c.width - 1],
                  9)
            << c.width;
        if (c.row > 0) {
            EXPECT_EQ(canvas[static_cast<size_t>(c.row - 1) * kCanvasWidth + c.column], 255);
        }
    }
}

TEST(DactylResample, LargerCaptureIsCroppedAboutItsCentre) {
    const int width = 400, height = 600;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height);
    // The value names its diagonal, so one pixel shows the crop offset. The crop starts at x =
    // (400 - 352) / 2 = 24 and y = (600 - 544) / 2 = 28.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = (x + y) % 251;
    std::vector<uint8_t> canvas = PlaceOnCanvas(width, height, pixels.data());
    EXPECT_EQ(canvas[0], (24 + 28) % 251);
    EXPECT_EQ(canvas.back(), (24 + 351 + 28 + 543) % 251);
    // Nothing at all for a side of 0.
    EXPECT_EQ(PlaceOnCanvas(0, 10, pixels.data()), std::vector<uint8_t>(canvas.size(), 255));
}

TEST(DactylResample, ScaledMirroredWithBorder) {
    std::vector<uint8_t> canvas(static_cast<size_t>(kCanvasWidth) * kCanvasHeight, 255);
    canvas[0] = 0;  // the canvas' top-left pixel lands top-right, mirrored
    std::vector<uint8_t> mid = ScaleAndMirror(canvas);
    // The picture fills rows 16 to 447 and columns 16 to 291 of the intermediate. Outside it lies
    // a border of 0xFE, one less than white, which lets the checks below tell border from picture.
    EXPECT_EQ(mid[16 * kMidWidth + 291], 0);
    EXPECT_EQ(mid[16 * kMidWidth + 290], 255);
    EXPECT_EQ(mid[15 * kMidWidth + 291], 0xFE);
    EXPECT_EQ(mid[16 * kMidWidth + 292], 0xFE);
    EXPECT_EQ(mid[447 * kMidWidth + 16], 255);
    EXPECT_EQ(mid[448 * kMidWidth + 16], 0xFE);
}

TEST(DactylResample, WindowFollowsTheTextureCentre) {
    // Centres count in steps of 4 pixels and the window is 256 wide and high, so row 58 gives 58 *
    // 4 - 128 = 104. Results are held within 0 to 208 for the top and 0 to 52 for the left: column
    // 72 would give 160 and ends at 52.
    struct Case {
        int row, column, top, left;
    } cases[] = {{58, 38, 104, 24}, {110, 72, 208, 52}, {4, 4, 0, 0}, {40, 50, 32, 52}};
    for (const Case& c : cases) {
        int top = -1, left = -1;
        WindowAt(c.row, c.column, top, left);
        EXPECT_EQ(top, c.top) << c.row;
        EXPECT_EQ(left, c.left) << c.column;
    }
    // An all-white capture has no texture.
    std::vector<uint8_t> white(320 * 480, 255);
    int cy = 0, cx = 0;
    TextureCentre(ScaleAndMirror(PlaceOnCanvas(320, 480, white.data())), cy, cx);
    EXPECT_EQ(cy, 58);
    EXPECT_EQ(cx, 38);
}

// A plain reference of the texture weighting.
void ReferenceCentre(const std::vector<uint8_t>& mid, int& cy, int& cx) {
    long double w = 0, sy = 0, sx = 0;
    // Blocks of 4 by 4 pixels, 8 pixels apart. The last ones end at row 443 and column 291, inside
    // the picture, so the border adds no contrast of its own.
    for (int c = 4; c <= 110; c += 2)
        for (int e = 4; e <= 72; e += 2) {
            long long s = 0, q = 0;
            for (int i = 0; i < 16; ++i) {
                long long p = mid[static_cast<size_t>(4 * c + i / 4) * kMidWidth + 4 * e + i % 4];
                s += p;
                q += p * p;
            }
            // The variance of the 16 pixels in whole numbers. Half 0 and half 255 gives s = 2040
            // and q = 520200, hence (520200 - 260100) / 16 = 16256.
            long long v = (q - s * s / 16) / 16;
            w += v;
            sy += static_cast<long double>(v) * c;
            sx += static_cast<long double>(v) * e;
        }
    // Without any variance there is nothing to divide by, and the fixed middle is used.
    cy = w > 0 ? static_cast<int>(sy / w) : 58;
    cx = w > 0 ? static_cast<int>(sx / w) : 38;
}

TEST(DactylResample, OffCentreHighContrastTextureAgainstReference) {
    // A black and white checkerboard in the lower right of a large capture: sums over
    // 32 bits.
    const int width = 352, height = 544;
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 255);
    for (int y = 300; y < 544; ++y)
        for (int x = 0; x < 200; ++x)
            pixels[static_cast<size_t>(y) * width + x] = (x + y) % 2 ? 0 : 255;
    std::vector<uint8_t> mid = ScaleAndMirror(PlaceOnCanvas(width, height, pixels.data()));
    int cy = 0, cx = 0, ry = 0, rx = 0;
    TextureCentre(mid, cy, cx);
    ReferenceCentre(mid, ry, rx);
    EXPECT_EQ(cy, ry);
    EXPECT_EQ(cx, rx);
    EXPECT_GT(cy, 58);  // below the middle
    EXPECT_GT(cx, 38);  // mirrored: left of the capture is right here
    std::vector<uint8_t> out(kOutSize);
    ResampleImage(width, height, pixels.data(), out.data());
    int top = 0, left = 0;
    WindowAt(cy, cx, top, left);
    // The first and last output pixels together pin the window's position and its side of 256.
    EXPECT_EQ(out[0], mid[static_cast<size_t>(top) * kMidWidth + left]);
    EXPECT_EQ(out.back(), mid[static_cast<size_t>(top + 255) * kMidWidth + left + 255]);
}

}  // namespace
