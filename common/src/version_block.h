#pragma once
// Layout of the version block every product module carries in its ".velt_version" ELF
// section (written by velt_version_block in cmake/VeltModule.cmake):
//   "VELTVER1", then entries of
//     uint16 path size (bytes, with its NUL), uint16 value size (bytes),
//     path text with its NUL, value bytes,
//   ended by an entry whose path size is 0. Sizes are little-endian. Paths are the lookup
//   paths of the block ("\VarFileInfo\Translation", "\StringFileInfo\040904B0\ProductVersion").
#include <cstddef>
#include <string>
#include <vector>

namespace velt_version {

constexpr const char kSectionName[] = ".velt_version";
constexpr const char kMagic[] = "VELTVER1";
constexpr size_t kMagicSize = sizeof kMagic - 1;

// Reads the raw contents of the version section from an ELF file; false when the file
// cannot be read, is not ELF or has no such section.
bool ReadVersionSection(const char* path, std::vector<unsigned char>& contents);

// Finds the value stored under a path (compared without regard to case) in a block; false
// when the block is malformed or has no such entry.
bool QueryValue(const std::vector<unsigned char>& block, const char* path,
                std::vector<unsigned char>& value);

}  // namespace velt_version
