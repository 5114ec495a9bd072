/*
 * Computes images, templates, qualities and hashes by integer arithmetic on the arguments alone,
 * so the scanner calls and the test commands get equal results for equal input.
 */
#include "uf_pictures.h"

#include "uf_calls.h"

namespace ufsim {

void DrawImage(int finger, int width, int height, unsigned char* image) {
    const long ax = 3 + finger % 5;
    const long ay = 2 + (finger / 5) % 7;
    const long period = 24 + (finger * 7) % 17;
    const long coreX = width / 2 + (finger % 9) - 4;
    const long coreY = height / 2 + (finger % 11) - 5;
    for (long y = 0; y < height; ++y) {
        for (long x = 0; x < width; ++x) {
            const long cx = x - coreX, cy = y - coreY;
            const long ring = (cx * cx * ax + cy * cy * ay) / 16 + finger * 131L;
            const long phase = ring % period;
            // For a finger of 0 or more the phase runs from 0 to period - 1: finger 0 has period
            // 24, so grey goes from 30 to 30 + 23 * 190 / 24 = 212.
            image[y * width + x] = static_cast<unsigned char>(30 + phase * 190 / period);
        }
    }
}

void TemplateOfImage(const unsigned char* image, int width, int height, unsigned char* templ) {
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    for (uint32_t i = 0; i < UF_TEMPLATE_SIZE; ++i) {
        uint32_t h = 2166136261u ^ i;
        for (uint64_t k = 0; k < 8; ++k) {
            // With no pixels the divisor becomes 1 and the image is not read.
            const uint64_t at = ((i * 8 + k) * 2654435761u) % (pixels ? pixels : 1);
            h = (h ^ (pixels ? image[at] : 0)) * 16777619u;
        }
        templ[i] = static_cast<unsigned char>((h >> 24) ^ h);
    }
}

int QualityOf(int finger) {
    // Gives 50 to 99; fingers 53 and -53 both give 53.
    return 50 + (finger < 0 ? -finger : finger) % 50;
}

uint64_t Fnv64(const unsigned char* bytes, size_t length) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}

}  // namespace ufsim
