#pragma once
// Large blocks of the heap kept for the next allocation of about the same size.
//
// The XML library allocates a reader of about 160 KiB for every message it parses (and one
// for every entity it expands) and frees it at the end. An allocator that maps a block that
// large anew each time (glibc until its threshold has grown, AddressSanitizer always) maps,
// clears and unmaps it again for every message. A few freed large blocks are kept here and
// handed out again instead. Under AddressSanitizer a kept block is poisoned, so a use after
// it was given back is still reported, and so is the part of a block handed out again beyond
// the size asked for.
#include <cstddef>

class SpareBlocks {
  public:
    // Blocks of this many bytes and more are kept, at most kMostKept of them.
    static const size_t kLarge = 64 * 1024;
    static const size_t kMostKept = 2;

    SpareBlocks() = default;
    ~SpareBlocks() { FreeAll(); }
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;

    // A kept block (from malloc) with room for bytes and at most an eighth more, now the
    // caller's; nullptr when none fits.
    void* Take(size_t bytes);
    // Keeps a block from malloc that the caller gives back; false when it is too small or
    // enough are kept already (the caller frees it then).
    bool Keep(void* block);
    // Frees the blocks kept.
    void FreeAll();

  private:
    struct Spare {
        void* block;
        size_t size;  // the allocator's usable size
    };
    Spare spares[kMostKept] = {};
};
