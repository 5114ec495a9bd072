#pragma once
// Where the pixels of a packed device-independent bitmap (header, optional colour masks,
// colour table, pixels; no file header) lie and what they measure. Only what the header
// says is read; headers that would send a copy astray are refused.
#include <cstddef>
#include <cstdint>
#include <string>

namespace idvista {

struct DibPhoto {
    int width = 0;
    int height = 0;          // negative: top row first
    size_t pixelOffset = 0;  // from the start of the bitmap
    int size = 0;            // pixel bytes
};

// Largest pixel block taken (4 MiB).
constexpr uint32_t kMaxPhotoBytes = 4u * 1024 * 1024;

// Reads the header of the bitmap at dib. Accepted: the 12-byte core header (16-bit width
// and height, size = row bytes x height) and the 40-byte information header and its larger
// forms of 52, 56, 108 and 124 bytes (width, height and image size at the 40-byte places;
// a 40-byte header with bit-field compression is followed by three 32-bit masks). False,
// with the reason in `why`, for any other header size, more than 256 colours in the table
// or more than kMaxPhotoBytes of pixels.
bool ReadDibHeader(const unsigned char* dib, DibPhoto& photo, std::string& why);

// Bytes of the colour table that follows the header (and masks).
size_t dibColorTableSize(const unsigned char* dib);

}  // namespace idvista
