#pragma once
// The sensor image turned into the 256 x 256 picture the fingerprint controller takes: the
// capture centred on a white 352 x 544 canvas, scaled down by 1.25 and mirrored left to
// right into a 308 x 464 intermediate with a border of 0xFE, and the 256 x 256 window
// around the centre of its ridge texture cut out. Integer arithmetic throughout.
#include <cstdint>
#include <vector>

namespace dactyl {

constexpr int kCanvasWidth = 352;
constexpr int kCanvasHeight = 544;
constexpr int kMidWidth = 308;
constexpr int kMidHeight = 464;
constexpr int kOutSide = 256;
constexpr int kOutSize = kOutSide * kOutSide;

// The capture (width x height, row after row) on the white canvas. A side larger than the
// canvas is cropped about its centre; a side of 0 or less leaves the canvas white.
std::vector<uint8_t> PlaceOnCanvas(int width, int height, const uint8_t* pixels);
// The canvas scaled down and mirrored into the intermediate.
std::vector<uint8_t> ScaleAndMirror(const std::vector<uint8_t>& canvas);
// The centre of the intermediate's texture in 4-pixel blocks (58, 38 without texture).
void TextureCentre(const std::vector<uint8_t>& mid, int& blockRow, int& blockColumn);
// The window's top-left corner in the intermediate for a texture centre.
void WindowAt(int blockRow, int blockColumn, int& top, int& left);
// The whole chain: out receives kOutSize bytes.
void ResampleImage(int width, int height, const uint8_t* pixels, uint8_t* out);

}  // namespace dactyl
