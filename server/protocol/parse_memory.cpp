// Counted allocations of the XML library and the budget of one parse.
#include "protocol/parse_memory.h"

#include <malloc.h>
#include <stdint.h>

#include <cstddef>
#include <cstdlib>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace {

// Each block starts with its place in the ring of blocks; the caller's memory follows,
// aligned for any type. The library makes many small allocations (a few for each element and
// attribute), so the header holds no more, and what a block takes is counted as the allocator
// knows it: its usable size with this header, and the allocator's own word before it.
const size_t kHeader = 2 * sizeof(void*);
static_assert(kHeader % alignof(std::max_align_t) == 0, "the caller's memory stays aligned");

// What the library puts before an object it allocates, at most.
const size_t kLibraryHeader = 16;

size_t SizeOf(void* raw) {
    return malloc_usable_size(raw) + sizeof(size_t);
}

}  // namespace

size_t ParseMemory::Taken(size_t more) const {
    size_t taken = live + charged;
    taken = more > SIZE_MAX - taken ? SIZE_MAX : taken + more;
    return taken > base ? taken - base : 0;
}

void ParseMemory::Check(size_t more) {
    if (!open) return;
    size_t taken = Taken(more);
    if (taken > limit) throw xercesc::OutOfMemoryException();
    if (taken > peak) peak = taken;
}

void* ParseMemory::allocate(XMLSize_t size) {
    if (open && blockCharge && size >= chargedSize && size <= chargedSize + kLibraryHeader) {
        Check(size + blockCharge);
        charged += blockCharge;
    }
    Check(size);
    void* raw = spares.Take(kHeader + size);
    if (!raw) raw = std::malloc(kHeader + size);
    if (!raw) throw xercesc::OutOfMemoryException();
    Block* b = static_cast<Block*>(raw);
    b->prev = &blocks;
    b->next = blocks.next;
    blocks.next->prev = b;
    blocks.next = b;
    live += SizeOf(raw);
    return static_cast<char*>(raw) + kHeader;
}

void ParseMemory::deallocate(void* p) {
    if (!p) return;
    Block* b = reinterpret_cast<Block*>(static_cast<char*>(p) - kHeader);
    b->prev->next = b->next;
    b->next->prev = b->prev;
    live -= SizeOf(b);
    if (!spares.Keep(b)) std::free(b);
}

xercesc::MemoryManager* ParseMemory::getExceptionMemoryManager() {
    return xercesc::XMLPlatformUtils::fgMemoryManager;
}

void ParseMemory::FreeAll() {
    while (blocks.next != &blocks) deallocate(reinterpret_cast<char*>(blocks.next) + kHeader);
    spares.FreeAll();
}

void ParseMemory::Open(size_t budget) {
    open = true;
    base = live;
    charged = 0;
    limit = budget;
    peak = 0;
    chargedSize = 0;
    blockCharge = 0;
}

void ParseMemory::ChargeBlocksOf(size_t size, size_t bytes) {
    chargedSize = size;
    blockCharge = bytes;
}

void ParseMemory::Close() {
    open = false;
}

void ParseMemory::Require(size_t bytes) {
    if (open && Taken(bytes) > limit) throw xercesc::OutOfMemoryException();
}

void ParseMemory::Charge(size_t bytes) {
    if (!open) return;
    Check(bytes);
    charged += bytes;
}
