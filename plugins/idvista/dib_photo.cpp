/*
 * Works out where a packed bitmap's pixels start and how many bytes they take. ReadDibHeader picks
 * the core or information layout from the header's first four bytes, refuses sizes beyond its
 * limits, and adds header, masks and the result of dibColorTableSize to get the offset. Fields are
 * assembled byte by byte, low byte first, so neither alignment nor the machine's byte order
 * matters.
 */
#include "dib_photo.h"

#include <cstring>

namespace idvista {

namespace {

constexpr uint32_t kCoreHeader = 12;
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kBitFields = 3;  // compression: three colour masks
constexpr uint32_t kMaxColours = 256;

uint16_t U16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t U32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t S32(const unsigned char* p) {
    uint32_t u = U32(p);
    int32_t s;
    memcpy(&s, &u, sizeof s);
    return s;
}

bool IsInfoHeader(uint32_t size) {
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

bool Refuse(std::string& why, const std::string& reason) {
    why = reason;
    return false;
}

}  // namespace

// Core tables hold 3 bytes a colour, the others 4: at 8 bits that is 256 x 3 = 768 against 1024.
// Outside the core header, a non-zero colour count overrides the one implied by the bit depth.
size_t dibColorTableSize(const unsigned char* dib) {
    if (U32(dib) == kCoreHeader) {
        switch (U16(dib + 10)) {
            case 1:
                return 6;
            case 4:
                return 48;
            case 8:
                return 768;
            default:
                return 0;
        }
    }
    uint32_t used = U32(dib + 32);
    if (used != 0) return static_cast<size_t>(used) * 4;
    switch (U16(dib + 14)) {
        case 1:
            return 8;
        case 4:
            return 64;
        case 8:
            return 1024;
        default:
            return 0;
    }
}

bool ReadDibHeader(const unsigned char* dib, DibPhoto& photo, std::string& why) {
    const uint32_t headerSize = U32(dib);
    if (headerSize == kCoreHeader) {
        // Held in 64 bits because 65535 x 65535 pixels at 32 bits would overflow 32-bit arithmetic
        // before the limit is tested.
        const uint64_t width = U16(dib + 4), height = U16(dib + 6), bits = U16(dib + 10);
        if (bits == 0 || bits > 32) return Refuse(why, "bits per pixel " + std::to_string(bits));
        // Rows are padded to 4 bytes: 101 pixels of 24 bits need 303 bytes and take 304.
        const uint64_t rowBytes = (width * bits + 31) / 32 * 4;
        const uint64_t size = rowBytes * height;
        if (size > kMaxPhotoBytes)
            return Refuse(why, "pixel block of " + std::to_string(size) + " bytes");
        photo.width = static_cast<int>(width);
        photo.height = static_cast<int>(height);
        photo.size = static_cast<int>(size);
        photo.pixelOffset = kCoreHeader + dibColorTableSize(dib);
        return true;
    }
    if (!IsInfoHeader(headerSize)) return Refuse(why, "header size " + std::to_string(headerSize));
    const uint32_t used = U32(dib + 32);
    if (used > kMaxColours) return Refuse(why, "colour table of " + std::to_string(used));
    const uint32_t size = U32(dib + 20);
    if (size > kMaxPhotoBytes)
        return Refuse(why, "pixel block of " + std::to_string(size) + " bytes");
    // Larger headers hold the masks inside themselves, so only the 40-byte one adds 12 bytes.
    size_t masks = headerSize == kInfoHeader && U32(dib + 16) == kBitFields ? 12 : 0;
    photo.width = S32(dib + 4);
    photo.height = S32(dib + 8);
    photo.size = static_cast<int>(size);
    photo.pixelOffset = headerSize + masks + dibColorTableSize(dib);
    return true;
}

}  // namespace idvista
