// The XML library's memory for the parsers: what is alive is counted, an open parse cannot
// take more than its budget, and what a failed parse left behind can be given back.
#include "protocol/parse_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <xercesc/util/OutOfMemoryException.hpp>

namespace {

TEST(ParseMemory, CountsTheBytesAlive) {
    ParseMemory memory;
    void* a = memory.allocate(100);
    void* b = memory.allocate(5000);
    EXPECT_GE(memory.Live(), 5100u);
    EXPECT_LT(memory.Live(), 5100u + 64);  // the allocator rounds up a little
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
    memory.deallocate(b);
    EXPECT_GE(memory.Live(), 100u);
    EXPECT_LT(memory.Live(), 100u + 32);
    memory.deallocate(a);
    memory.deallocate(nullptr);
    EXPECT_EQ(memory.Live(), 0u);
}

TEST(ParseMemory, AnOpenParseStaysWithinItsBudget) {
    ParseMemory memory;
    void* before = memory.allocate(10000);  // alive before the parse: not its own
    memory.Open(1000);
    void* a = memory.allocate(600);
    EXPECT_THROW(memory.allocate(600), xercesc::OutOfMemoryException);
    size_t live = memory.Live();
    EXPECT_THROW(memory.Charge(600), xercesc::OutOfMemoryException);
    EXPECT_EQ(memory.Live(), live);  // a refused allocation takes nothing
    memory.deallocate(a);            // what the parse gives back it may take again
    void* b = memory.allocate(600);
    memory.Charge(300);  // text kept outside the library counts too
    EXPECT_THROW(memory.allocate(200), xercesc::OutOfMemoryException);
    EXPECT_GE(memory.ParsePeak(), 900u);
    EXPECT_LE(memory.ParsePeak(), 1000u);
    memory.Close();
    void* c = memory.allocate(100000);  // no limit outside a parse
    memory.deallocate(c);
    memory.deallocate(b);
    memory.deallocate(before);
    EXPECT_EQ(memory.Live(), 0u);
}

TEST(ParseMemory, EachParseHasItsOwnBudget) {
    ParseMemory memory;
    {
        ParseMemory::OpenParse open(memory, 1000);
        memory.Charge(900);
        EXPECT_THROW(memory.Charge(200), xercesc::OutOfMemoryException);
    }
    memory.Charge(1 << 20);  // closed: nothing is counted
    ParseMemory::OpenParse open(memory, 1000);
    memory.Charge(900);
    EXPECT_EQ(memory.ParsePeak(), 900u);
}

TEST(ParseMemory, FreeAllGivesBackWhatIsLeft) {
    ParseMemory memory;
    for (int i = 1; i <= 100; ++i) memory.allocate(i * 10);
    void* kept = memory.allocate(50);
    memory.deallocate(kept);
    EXPECT_GT(memory.Live(), 0u);
    memory.FreeAll();
    EXPECT_EQ(memory.Live(), 0u);
    // The manager still works, and blocks left at its end are given back too (the sanitizer
    // would report them).
    memory.allocate(10);
}

}  // namespace
