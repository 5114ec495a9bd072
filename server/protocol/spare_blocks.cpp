// Large freed blocks kept for reuse.
#include "protocol/spare_blocks.h"

#include <malloc.h>
#include <sanitizer/asan_interface.h>

#include <cstdlib>

void* SpareBlocks::Take(size_t bytes) {
    if (bytes < kLarge) return nullptr;
    for (Spare& s : spares) {
        // The size test comes first because the unsigned subtraction would wrap for a smaller
        // block. A request for 160 KiB accepts a block of up to 180 KiB.
        if (!s.block || s.size < bytes || s.size - bytes > bytes / 8) continue;
        void* block = s.block;
        s = Spare{};
        ASAN_UNPOISON_MEMORY_REGION(block, bytes);
        return block;
    }
    return nullptr;
}

bool SpareBlocks::Keep(void* block) {
    size_t size = malloc_usable_size(block);
    if (size < kLarge) return false;
    for (Spare& s : spares) {
        if (s.block) continue;
        ASAN_POISON_MEMORY_REGION(block, size);
        s = Spare{block, size};
        return true;
    }
    return false;
}

void SpareBlocks::FreeAll() {
    for (Spare& s : spares) {
        if (!s.block) continue;
        // The poison must go before the block returns to the heap, over the same usable size that
        // Keep poisoned.
        ASAN_UNPOISON_MEMORY_REGION(s.block, s.size);
        std::free(s.block);
        s = Spare{};
    }
}
