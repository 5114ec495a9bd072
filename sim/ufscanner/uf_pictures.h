#pragma once
// What the simulated scanner sees: a synthetic grey image for finger n and the template
// computed from an image. Pure functions.
#include <cstddef>
#include <cstdint>

namespace ufsim {

// Writes the width x height image of finger n (8-bit grey, row after row): ridges around
// a core whose shape and spacing depend on n.
void DrawImage(int finger, int width, int height, unsigned char* image);

// The 384-byte template of an image: each byte mixes pixels the byte's index picks, so the
// same image always gives the same template and two different images differ in most bytes.
void TemplateOfImage(const unsigned char* image, int width, int height, unsigned char* templ);

// The quality the extraction reports for finger n (1 to 100).
int QualityOf(int finger);

// FNV-1a (64 bits) of bytes, to name an image in one short line.
uint64_t Fnv64(const unsigned char* bytes, size_t length);

}  // namespace ufsim
