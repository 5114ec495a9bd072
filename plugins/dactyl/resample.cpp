/*
 * Brings a grey capture to the controller's fixed picture size in a chain where each step feeds
 * the next: placement on a canvas, bilinear scaling with mirroring, a variance-weighted texture
 * centre, and a window clamped to the picture. Once the canvas is made, all sizes are constants,
 * so the later loops need no checks against the capture's dimensions. No state is kept between
 * calls.
 */
#include "resample.h"

#include <algorithm>
#include <cstring>

namespace dactyl {

namespace {

// Where a side of `size` pixels goes on a canvas side of `room`: the first source pixel
// taken, the first canvas pixel written, and how many.
struct Span {
    int source = 0;
    int target = 0;
    int count = 0;
};

// On a side of 352, 300 pixels are written from target 26 on, while 400 pixels lose the first 24
// and the last 24.
Span Centred(int size, int room) {
    Span s;
    if (size <= 0) return s;
    if (size <= room) {
        s.target = (room - size) / 2;
        s.count = size;
    } else {
        s.source = (size - room) / 2;
        s.count = room;
    }
    return s;
}

}  // namespace

std::vector<uint8_t> PlaceOnCanvas(int width, int height, const uint8_t* pixels) {
    std::vector<uint8_t> canvas(static_cast<size_t>(kCanvasWidth) * kCanvasHeight, 255);
    const Span rows = Centred(height, kCanvasHeight);
    const Span cols = Centred(width, kCanvasWidth);
    if (!pixels || cols.count == 0) return canvas;
    for (int r = 0; r < rows.count; ++r)
        memcpy(&canvas[static_cast<size_t>(rows.target + r) * kCanvasWidth + cols.target],
               pixels + static_cast<size_t>(rows.source + r) * width + cols.source,
               static_cast<size_t>(cols.count));
    return canvas;
}

std::vector<uint8_t> ScaleAndMirror(const std::vector<uint8_t>& canvas) {
    std::vector<uint8_t> mid(static_cast<size_t>(kMidWidth) * kMidHeight, 0xFE);
    auto at = [&](int y, int x) -> uint32_t {
        return canvas[static_cast<size_t>(y) * kCanvasWidth + x];
    };
    // Each output pixel advances 320/256 = 1.25 canvas pixels. The last row, 431, gives y0 = 538
    // and the last column, 275, gives x0 = 343, so the neighbours at 539 and 344 still lie on the
    // canvas.
    for (int r = 0; r < 432; ++r) {
        const int y = 320 * r;
        const int y0 = y / 256, fy = y % 256;
        uint8_t* row = &mid[static_cast<size_t>(16 + r) * kMidWidth];
        for (int k = 0; k < 276; ++k) {
            const int x = 320 * k;
            const int x0 = x / 256, fx = x % 256;
            const uint32_t left = (256 - fy) * at(y0, x0) + fy * at(y0 + 1, x0);
            const uint32_t right = (256 - fy) * at(y0, x0 + 1) + fy * at(y0 + 1, x0 + 1);
            // The weights add up to 256 in each direction, so dividing by 65536 returns to 0..255.
            // Column k = 0 lands at 291 and k = 275 at 16, which mirrors the picture and leaves 16
            // border pixels on both sides.
            row[291 - k] = static_cast<uint8_t>(((256 - fx) * left + fx * right) / 65536);
        }
    }
    return mid;
}

void TextureCentre(const std::vector<uint8_t>& mid, int& blockRow, int& blockColumn) {
    // 64-bit sums: a high-contrast picture overflows 32 bits.
    int64_t w = 0, sy = 0, sx = 0;
    // Every second block is sampled, from pixel 16 to row 443 and column 291, so the constant
    // border is not counted as texture.
    for (int c = 4; c <= 110; c += 2) {
        for (int e = 4; e <= 72; e += 2) {
            int64_t s = 0, q = 0;
            for (int y = 4 * c; y < 4 * c + 4; ++y) {
                for (int x = 4 * e; x < 4 * e + 4; ++x) {
                    const int64_t p = mid[static_cast<size_t>(y) * kMidWidth + x];
                    s += p;
                    q += p * p;
                }
            }
            // The block's variance in integers; a flat block gives 0 and has no pull on the
            // centre.
            const int64_t v = (q - s * s / 16) / 16;
            w += v;
            sy += v * c;
            sx += v * e;
        }
    }
    if (w > 0) {
        blockRow = static_cast<int>(sy / w);
        blockColumn = static_cast<int>(sx / w);
    } else {
        blockRow = 58;
        blockColumn = 38;
    }
}

// Blocks 58 and 38 give top 104 and left 24; the clamp limits them to 208 and 52.
void WindowAt(int blockRow, int blockColumn, int& top, int& left) {
    top = std::clamp(4 * blockRow - 128, 0, kMidHeight - kOutSide);
    left = std::clamp(4 * blockColumn - 128, 0, kMidWidth - kOutSide);
}

void ResampleImage(int width, int height, const uint8_t* pixels, uint8_t* out) {
    const std::vector<uint8_t> mid = ScaleAndMirror(PlaceOnCanvas(width, height, pixels));
    int cy = 0, cx = 0, top = 0, left = 0;
    TextureCentre(mid, cy, cx);
    WindowAt(cy, cx, top, left);
    for (int r = 0; r < kOutSide; ++r)
        memcpy(out + static_cast<size_t>(r) * kOutSide,
               &mid[static_cast<size_t>(top + r) * kMidWidth + left], kOutSide);
}

}  // namespace dactyl
